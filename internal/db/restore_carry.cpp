// A restored backup, or the copy a joining till receives, replaces the
// books, never what the till owes its customers at the provider: a card
// payment or a refund whose outcome nobody learned yet, and the hold that
// keeps a refund of open outcome from being paid out a second time, stay as
// the live till has them.

#include <sys/stat.h>

#include <fmt/format.h>

#include <vector>

#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/logging/logger.h"

namespace cv::db {

namespace {

// The staged copy's columns of table, the one named skip left out.
Result<std::vector<std::string>> columnsOf(const Context& ctx, Querier& q, std::string_view table,
                                           std::string_view skip = {}) {
  auto rows = q.Query(ctx, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string name;
    if (auto st = rows->Scan(name); !st) return Fail(st.error());
    if (name != skip) out.push_back(std::move(name));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

std::string joined(const std::vector<std::string>& names, std::string_view each) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += each.empty() ? n : std::string(each);
  }
  return out;
}

// The rows of a table to carry: the staged copy's columns, read from the
// live database.
struct liveRows {
  std::vector<std::string> cols;
  std::vector<std::vector<Value>> rows;
};

Result<liveRows> readLive(const Context& ctx, Querier& live, const std::vector<std::string>& cols,
                          std::string_view table, std::string_view where) {
  liveRows out{.cols = cols};
  auto rows = live.Query(ctx, fmt::format("SELECT {} FROM {} WHERE {}", joined(cols, ""), table, where));
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::vector<Value> values;
    values.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) values.push_back(rows->stmt().Column(static_cast<int>(i)));
    out.rows.push_back(std::move(values));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Writes the rows with verb ("INSERT OR REPLACE", "INSERT OR IGNORE");
// answers how many went in.
Result<int64_t> writeRows(const Context& ctx, Tx& staged, std::string_view table, const liveRows& live,
                          std::string_view verb) {
  const std::string insert =
      fmt::format("{} INTO {} ({}) VALUES ({})", verb, table, joined(live.cols, ""), joined(live.cols, "?"));
  int64_t n = 0;
  for (const auto& values : live.rows) {
    auto r = staged.Exec(ctx, insert, values);
    if (!r) return Fail(r.error());
    n += r->rows_affected;
  }
  return n;
}

bool exists(std::string_view path) {
  struct stat st{};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace

Result<CarriedPayments> carryLivePayments(std::string_view db_path, std::string_view staged_path, bool join) {
  CarriedPayments out;
  if (!exists(db_path)) return out;
  auto staged_db = openBackupFile(staged_path);
  if (!staged_db) return Fail(Wrap(staged_db.error(), "open the staged copy"));
  Context ctx;
  auto attempt_cols = columnsOf(ctx, **staged_db, "payment_attempts");
  auto hold_cols = columnsOf(ctx, **staged_db, "refund_holds", "seq");
  if (!attempt_cols || !hold_cols) {
    (*staged_db)->Close();
    return Fail(Wrap(attempt_cols ? hold_cols.error() : attempt_cols.error(), "read the staged copy's tables"));
  }
  // What the live database holds, read first: one that cannot be read (the
  // reason to restore, maybe) carries nothing and stops no restore.
  liveRows attempts, holds;
  Status read = [&]() -> Status {
    auto live_db = openBackupFile(db_path);
    if (!live_db) return Fail(live_db.error());
    struct closer {
      DB& db;
      ~closer() { db.Close(); }
    } close{**live_db};
    auto a = readLive(ctx, **live_db, *attempt_cols, "payment_attempts", "1");
    if (!a) return Fail(a.error());
    // The hold of a refund whose payout is open names the return it will be.
    auto h = readLive(ctx, **live_db, *hold_cols, "refund_holds",
                      "id IN (SELECT json_extract(detail, '$.return_id') FROM payment_attempts WHERE kind = "
                      "'refund' AND state IN ('pending', 'unknown') AND json_valid(detail))");
    if (!h) return Fail(h.error());
    attempts = std::move(*a);
    holds = std::move(*h);
    return Ok();
  }();
  if (!read) {
    (*staged_db)->Close();
    logging::L().Errorf("{}: the current data's payments could not be read ({}); none is carried", join ? "join" : "restore",
                        read.error());
    return out;
  }
  for (const auto& row : attempts.rows) {
    for (size_t i = 0; i < attempts.cols.size(); ++i) {
      if (attempts.cols[i] == "state" && (row[i].Bytes() == "pending" || row[i].Bytes() == "unknown")) {
        ++out.OpenAttempts;
      }
    }
  }
  Status st = WithTx(ctx, **staged_db, [&](Tx& tx) -> Status {
    // A main till's copy holds the main till's payments: its own to settle.
    if (join) {
      if (auto r = tx.Exec(ctx, "DELETE FROM payment_attempts"); !r) return Fail(r.error());
    }
    auto n = writeRows(ctx, tx, "payment_attempts", attempts, "INSERT OR REPLACE");
    if (!n) return Fail(Wrap(n.error(), "carry payment attempts"));
    out.Attempts = *n;
    auto h = writeRows(ctx, tx, "refund_holds", holds, "INSERT OR IGNORE");
    if (!h) return Fail(Wrap(h.error(), "carry refund holds"));
    out.RefundHolds = *h;
    return Ok();
  });
  (*staged_db)->Close();
  if (!st) return Fail(st.error());
  if (out.OpenAttempts > 0 || out.RefundHolds > 0) {
    logging::L().Infof("{}: {} payment(s) of open outcome and {} refund hold(s) carried from the current data",
                       join ? "join" : "restore", out.OpenAttempts, out.RefundHolds);
  }
  return out;
}

}  // namespace cv::db
