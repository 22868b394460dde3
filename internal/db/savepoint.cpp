#include "internal/db/savepoint.h"

namespace cv::db {

const Error ErrSavepointFailed("savepoint failed");

namespace {

// The name becomes part of the statement text, so only a closed alphabet passes.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// Only the fixed value stays testable: the statement's error and fn's error
// are part of the text, so a caller never mistakes this for fn's own failure.
Error failed(std::string_view text) { return Errorw(fmt::format("{}: {}", ErrSavepointFailed, text), {ErrSavepointFailed}); }

}  // namespace

Status WithSavepoint(const Context& ctx, Querier& tx, std::string_view name, const std::function<Status()>& fn) {
  if (!validName(name)) return Fail(failed("bad name"));
  if (!tx.InTransaction()) return Fail(failed("not in a transaction"));
  std::string n(name);
  if (auto r = tx.Exec(ctx, "SAVEPOINT " + n); !r) return Fail(failed(r.error().message()));
  Status work = fn();
  if (!work) {
    if (auto r = tx.Exec(ctx, "ROLLBACK TO " + n); !r) {
      return Fail(failed(fmt::format("rollback: {} (after {})", r.error(), work.error())));
    }
    if (auto r = tx.Exec(ctx, "RELEASE " + n); !r) {
      return Fail(failed(fmt::format("release: {} (after {})", r.error(), work.error())));
    }
    return work;
  }
  if (auto r = tx.Exec(ctx, "RELEASE " + n); !r) return Fail(failed(fmt::format("release: {}", r.error())));
  return Ok();
}

}  // namespace cv::db
