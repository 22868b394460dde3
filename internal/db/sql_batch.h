#pragma once
// Bound values for the store layer: optional texts, and multi-row inserts cut
// into statements of at most 800 bound values, each row's values bound in order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::db {

// An optional text column: NULL for the empty text.
inline std::optional<std::string_view> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// No statement binds more values than this, well inside SQLite's limit.
inline constexpr int kMaxBoundValues = 800;

// Binds values to consecutive parameters from the first, keeping the first
// failure.
class ParamBinder {
 public:
  explicit ParamBinder(Stmt& st) : st_(st) {}
  ParamBinder& Text(std::string_view v) { return keep(st_.BindText(i_++, v)); }
  // NULL for the empty text.
  ParamBinder& TextOrNull(std::string_view v) { return keep(v.empty() ? st_.BindNull(i_++) : st_.BindText(i_++, v)); }
  ParamBinder& Int64(int64_t v) { return keep(st_.BindInt64(i_++, v)); }
  ParamBinder& Null() { return keep(st_.BindNull(i_++)); }
  ParamBinder& Real(double v) { return keep(st_.BindDouble(i_++, v)); }
  const Status& status() const { return status_; }

 private:
  ParamBinder& keep(Status s) {
    if (status_ && !s) status_ = std::move(s);
    return *this;
  }
  Stmt& st_;
  int i_ = 1;
  Status status_ = Ok();
};

// "(?, ?, ?), (?, ?, ?)" for rows groups of cols placeholders.
std::string PlaceholderGroups(int rows, int cols);

// The select one (a look-up of one key by its parameters, "SELECT ... WHERE
// id = ?") n times over, joined by UNION ALL: each key a probe of its index.
// A list matched with IN has SQLite build a temporary table of the list on
// every run, which costs several times the probes of a few keys.
// kMaxLookupsPerStatement keeps the compound inside SQLite's limit.
inline constexpr size_t kMaxLookupsPerStatement = 64;
std::string UnionOfLookups(std::string_view one, size_t n);

// Inserts rows with head ("INSERT INTO t (a, b)") in statements of at most
// kMaxBoundValues / cols rows, in order; bind(binder, row) binds one row's
// cols values. The first failing statement ends the call with its error.
template <class Row, class Bind>
Status InsertBatched(const Context& ctx, Querier& q, std::string_view head, int cols, std::span<const Row> rows,
                     Bind bind) {
  const size_t per = static_cast<size_t>(kMaxBoundValues / cols);
  for (size_t at = 0; at < rows.size(); at += per) {
    size_t n = std::min(per, rows.size() - at);
    std::string sql = std::string(head) + " VALUES " + PlaceholderGroups(static_cast<int>(n), cols);
    auto st = q.Prepare(ctx, sql);
    if (!st) return Fail(st.error());
    ParamBinder b(*st);
    for (size_t i = at; i < at + n; ++i) bind(b, rows[i]);
    if (!b.status()) return b.status();
    if (auto r = st->Exec(); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace cv::db
