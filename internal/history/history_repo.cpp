/*
 * Moves all transaction records of a till into archive tables as one numbered batch, and later
 * lists, restores or purges such batches. Each of the three changing methods opens a transaction,
 * makes its checks, works through resetArchiveTables, writes an audit entry and commits last, so a
 * return before that leaves the change uncommitted. Reset and restore mirror each other: one
 * clears children before parents, the other inserts parents before children. Purging is held back
 * by a retention period that depends on the shop's country, and the list uses the same calculation
 * to show what may go.
 */
#include "internal/history/history_repo.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/history/archive_tables.h"
#include "internal/syncstore/outbox.h"

namespace cv::history {

// The refusals below are returned wrapped in a text that names the batch or the count concerned,
// apart from the retention refusal, which is built with its date.
const Error ErrResetBatchNotFound("reset archive batch not found");
const Error ErrTradedSinceReset(
    "the till has traded since this reset: live transaction tables are not empty, so the archived batch cannot be "
    "restored");
const Error ErrArchiveReferencesRemoved(
    "this archive references a product, stock location or customer that was removed or erased after the reset (e.g. "
    "by \"Remove sample data\", catalog cleanup or a GDPR erasure) and can no longer be restored automatically");
const Error ErrUnsentToMainTill("this till has records its main till has not taken yet");

namespace {

// Only the newest batches are listed. An older one can still be restored or deleted by its id.
constexpr int kListLimit = 200;
// The longest span a count of nanoseconds holds, in days: a retention beyond
// it would overflow the time.
constexpr int64_t kMaxDays = 106751;

// A query that fails is answered like a table that is not there.
bool tableExists(const Context& ctx, db::Querier& q, std::string_view name) {
  int64_t n = 0;
  if (!q.QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name).Scan(n)) {
    return false;
  }
  return n > 0;
}

// Whether any twin holds a row of the batch. Only an empty batch may go
// before its retention ends: shifts, no-sale events and stock movements are
// records to keep as long as sales.
Result<bool> batchHoldsRows(const Context& ctx, db::Querier& q, std::string_view batch) {
  // Builds one statement with an EXISTS for each twin, joined by OR, which yields 0 or 1. All of
  // them use ?1, so the batch id is bound once however many tables there are.
  std::string sql = "SELECT ";
  bool first = true;
  for (const ArchiveTable& t : resetArchiveTables()) {
    sql += fmt::format("{}EXISTS (SELECT 1 FROM {}_archive WHERE reset_batch_id = ?1)", first ? "" : " OR ", t.Name);
    first = false;
  }
  auto any = q.QueryRow(ctx, sql, batch).Get<int64_t>();
  if (!any) return Fail(any.error());
  return *any != 0;
}

// q is the caller's transaction, so the entry is kept or dropped together with the change it
// describes.
Status writeAudit(const Context& ctx, db::Querier& q, std::string_view action, std::string_view at,
                  std::string_view actor, std::string_view blocked, const nlohmann::json& details) {
  return audit::AuditRepo().InsertAuditElevated(
      ctx, q, {.ActorID = actor, .EntityType = "system", .EntityID = "transactions", .Action = action, .CreatedAt = at},
      blocked, details);
}

// Read at offset 0 because computeRetainedUntil places its midnight in UTC. Another offset could
// print the day before.
std::string retentionDate(Time t) {
  CivilTime c = Civil(t, 0);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// The time travels with the error as a detail, so a caller can use it without reading it out of
// the message.
Error retentionRefusal(Time until) {
  return Error(fmt::format("archive batch is within its statutory retention window until {}", retentionDate(until)))
      .WithDetail(ArchiveWithinRetentionWindowError{until});
}

// Inserts the batch's archived rows of one table back (those matching
// `which`, every row when empty). A foreign-key failure means something the
// rows name is gone.
Result<int64_t> restoreRows(const Context& ctx, db::Querier& q, const ArchiveTable& t, std::string_view batch,
                            std::string_view which, std::string_view label) {
  // The same column list serves both sides, so values line up by name and reset_batch_id stays
  // behind. For credit notes the filter becomes "WHERE reset_batch_id = ? AND original_invoice_id
  // IS NOT NULL". t and which go into the SQL as text and must come from constants in the code;
  // only the batch id is bound.
  auto r = q.Exec(ctx,
                  fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {0}_archive WHERE reset_batch_id = ?{2}", t.Name,
                              t.Columns, which.empty() ? "" : fmt::format(" AND {}", which)),
                  batch);
  if (!r) {
    if (isForeignKeyViolation(r.error())) {
      // Carries both the plain refusal and the database's own error.
      return Fail(Errorw(fmt::format("restore batch {}: {}: {}", Quote(batch), label, ErrArchiveReferencesRemoved),
                         {ErrArchiveReferencesRemoved, r.error()}));
    }
    return Fail(Wrap(r.error(), fmt::format("restore: {}", label)));
  }
  return r->rows_affected;
}

}  // namespace

// Goes by SQLite's message text, so an error that has lost this wording is treated as an ordinary
// failure.
bool isForeignKeyViolation(const Error& err) {
  return err.message().find("FOREIGN KEY constraint failed") != std::string::npos;
}

// Counts whole days from the calendar date the timestamp shows in its own offset, placed at
// midnight UTC. Half past midnight on the 5th at +03:00 with 10 days gives midnight UTC on the
// 15th, although in UTC it was still the 4th. A negative number of days counts as 0.
Time computeRetainedUntil(Time created_at, int offset_seconds, int64_t days) {
  CivilTime c = Civil(created_at, offset_seconds);
  CivilTime midnight{c.year, c.month, c.day, 0, 0, 0, 0};
  days = std::clamp<int64_t>(days, 0, kMaxDays);
  return FromCivil(midnight, 0) + std::chrono::hours(24) * days;
}

// Looks up the shop's country, then that country's minimum. No country, a blank one or one without
// a row gives kDefaultArchiveMinDays. Any other read error is passed on, so that a purge is never
// decided by the default when the real figure could not be read.
Result<int64_t> resolveArchiveMinDays(const Context& ctx, db::Querier& q) {
  std::string country;
  if (auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = 'store.country'").Scan(country); !st) {
    if (!Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "resolve archive retention: read shop country"));
    country.clear();
  }
  std::string code(TrimSpace(country));
  // Codes are compared in capitals, so " de " is looked up as "DE". Only ASCII letters are
  // changed.
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.empty()) return kDefaultArchiveMinDays;
  int64_t days = 0;
  if (auto st = q.QueryRow(ctx, "SELECT archive_min_days FROM country_settings WHERE code = ?", code).Scan(days); !st) {
    if (Is(st.error(), db::ErrNoRows)) return kDefaultArchiveMinDays;
    return Fail(Wrap(st.error(), fmt::format("resolve archive retention: read country setting {}", code)));
  }
  return days;
}

// Archives every live row of the listed tables under a new batch id and empties those tables. It
// takes no account of dates or open shifts: held orders and shifts move along with the sales. The
// result gives the id needed to restore the batch and the number of sales in it.
Result<ResetResult> HistoryRepo::ResetTransactionHistory(const Context& ctx, db::Querier& q, std::string_view actor_id,
                                                         std::string_view blocked_actor_id) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(tx.error());
  // What the main till has not taken yet would be moved where no push finds it.
  auto unsent = syncstore::CountUnsentOwnRecords(ctx, *tx);
  if (!unsent) return Fail(Wrap(unsent.error(), "reset: what the main till lacks"));
  if (*unsent > 0) return Fail(Wrap(ErrUnsentToMainTill, fmt::format("reset: {} record(s) wait", *unsent)));
  // Has to be counted before the loop below empties the table. The batch row, the audit entry and
  // the result all use this figure.
  auto count = tx->QueryRow(ctx, "SELECT count(*) FROM sales").Get<int64_t>();
  if (!count) return Fail(Wrap(count.error(), "reset: count sales"));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "reset: insert batch"));
  std::string at = FormatRFC3339UTC(clock::Now());
  // An empty actor is stored as NULL, which ListResetBatches turns back into an empty string.
  std::optional<std::string> actor;
  if (!actor_id.empty()) actor = std::string(actor_id);
  if (auto r = tx->Exec(ctx, "INSERT INTO reset_batches (id, created_at, actor_id, sales_count) VALUES (?, ?, ?, ?)",
                        *id, at, actor, *count);
      !r) {
    return Fail(Wrap(r.error(), "reset: insert batch"));
  }
  // Each table is copied and then cleared before the next one, children first, so that no parent
  // is deleted while rows still name it.
  for (const ArchiveTable& t : resetArchiveTables()) {
    if (auto r = tx->Exec(ctx,
                          fmt::format("INSERT INTO {0}_archive ({1}, reset_batch_id) SELECT {1}, ? FROM {0}", t.Name,
                                      t.Columns),
                          *id);
        !r) {
      return Fail(Wrap(r.error(), fmt::format("reset: archive {}", t.Name)));
    }
    if (t.Name == "invoices") {
      // Credit notes name their invoices: they go first.
      if (auto r = tx->Exec(ctx, "DELETE FROM invoices WHERE original_invoice_id IS NOT NULL"); !r) {
        return Fail(Wrap(r.error(), "reset: clear credit notes"));
      }
    }
    if (t.Name == "held_sales" && tableExists(ctx, *tx, "table_claims")) {
      // A claim of a table a held order sat at would keep the table taken
      // with nothing on it. Claims are not archived.
      if (auto r = tx->Exec(ctx,
                            "DELETE FROM table_claims WHERE table_id IN "
                            "(SELECT table_id FROM held_sales WHERE table_id IS NOT NULL)");
          !r) {
        return Fail(Wrap(r.error(), "reset: clear held orders' table claims"));
      }
    }
    if (auto r = tx->Exec(ctx, fmt::format("DELETE FROM {}", t.Name)); !r) {
      return Fail(Wrap(r.error(), fmt::format("reset: clear {}", t.Name)));
    }
  }
  if (auto st = writeAudit(ctx, *tx, "transaction_history_reset", at, actor_id, blocked_actor_id,
                           {{"sales_archived", *count}, {"batch_id", *id}});
      !st) {
    return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return ResetResult{.SalesArchived = *count, .BatchID = std::move(*id)};
}

Result<std::vector<ResetBatch>> HistoryRepo::ListResetBatches(const Context& ctx, db::Querier& q) const {
  std::vector<ResetBatch> out;
  {
    // The block ends the life of rows before the queries that follow on the same q. Batches made
    // at the same moment are ordered by id, so the list does not shift between calls.
    auto rows = q.Query(ctx,
                        "SELECT id, created_at, COALESCE(actor_id, ''), sales_count FROM reset_batches "
                        "ORDER BY created_at DESC, id DESC LIMIT ?",
                        kListLimit);
    if (!rows) return Fail(Wrap(rows.error(), "list reset batches"));
    while (rows->Next()) {
      ResetBatch b;
      if (auto st = rows->Scan(b.ID, b.CreatedAt, b.ActorID, b.SalesCount); !st) {
        return Fail(Wrap(st.error(), "scan reset batch"));
      }
      out.push_back(std::move(b));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  // An unreadable retention keeps every batch with sales: nothing is offered
  // for deletion on a guess.
  auto days = resolveArchiveMinDays(ctx, q);
  // Read once, so all batches are judged against the same moment.
  Time now = clock::Now();
  for (ResetBatch& b : out) {
    auto holds = batchHoldsRows(ctx, q, b.ID);
    if (!holds) return Fail(Wrap(holds.error(), "list reset batches"));
    // With nothing archived there is nothing to retain, so no date is set either.
    if (!*holds) {
      b.Purgeable = true;
      continue;
    }
    auto created = ParseRFC3339(b.CreatedAt);
    // The batch is still listed, but without a date and without being marked as purgeable here.
    if (!days || !created) continue;
    b.RetainedUntil = computeRetainedUntil(created->time, created->offset_seconds, *days);
    // The same boundary as in DeleteResetBatch: a batch may go from the very moment the period
    // ends. This is only what the list shows; the delete works it out again.
    b.Purgeable = now >= b.RetainedUntil;
  }
  return out;
}

// Puts a batch back into the live tables, takes it out of the archive and returns the number of
// sales restored, not of all rows. It needs the guard tables to be empty, since the rows come back
// with their old ids beside whatever is there.
Result<int64_t> HistoryRepo::RestoreResetBatch(const Context& ctx, db::Querier& q, std::string_view batch_id,
                                               std::string_view actor_id, std::string_view blocked_actor_id) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(tx.error());
  auto found = tx->QueryRow(ctx, "SELECT count(*) FROM reset_batches WHERE id = ?", batch_id).Get<int64_t>();
  if (!found) return Fail(Wrap(found.error(), "restore: look up batch"));
  if (*found == 0) return Fail(Wrap(ErrResetBatchNotFound, fmt::format("restore batch {}", Quote(batch_id))));
  for (std::string_view guard : restoreGuardTables()) {
    auto rows = tx->QueryRow(ctx, fmt::format("SELECT count(*) FROM {}", guard)).Get<int64_t>();
    if (!rows) return Fail(Wrap(rows.error(), fmt::format("restore: check {} empty", guard)));
    if (*rows > 0) {
      return Fail(Wrap(ErrTradedSinceReset,
                       fmt::format("restore batch {}: {} has {} row(s)", Quote(batch_id), guard, *rows)));
    }
  }
  int64_t restored = 0;
  auto tables = resetArchiveTables();
  // Runs the list backwards, so shifts return before the sales that name them, and sales before
  // their lines and payments.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    const ArchiveTable& t = *it;
    // Rows that name another row of their own table come after it.
    if (t.Name == "invoices") {
      // A credit note names its invoice through original_invoice_id, so the invoices it may point
      // to go in first.
      for (auto [which, label] : {std::pair{"original_invoice_id IS NULL", "invoices"},
                                  std::pair{"original_invoice_id IS NOT NULL", "credit notes"}}) {
        if (auto r = restoreRows(ctx, *tx, t, batch_id, which, label); !r) return Fail(r.error());
      }
    } else if (t.Name == "sale_lines") {
      // Return lines name the line they refund, so lines without such a reference go in first.
      for (auto [which, label] : {std::pair{"refund_of_line_id IS NULL", "sale_lines (original)"},
                                  std::pair{"refund_of_line_id IS NOT NULL", "sale_lines (return)"}}) {
        if (auto r = restoreRows(ctx, *tx, t, batch_id, which, label); !r) return Fail(r.error());
      }
    } else {
      auto n = restoreRows(ctx, *tx, t, batch_id, "", t.Name);
      if (!n) return Fail(n.error());
      if (t.Name == "sales") restored = *n;
    }
    // Clears the twin in the same transaction, so a row is never both live and archived once this
    // commits.
    if (auto r = tx->Exec(ctx, fmt::format("DELETE FROM {}_archive WHERE reset_batch_id = ?", t.Name), batch_id); !r) {
      return Fail(Wrap(r.error(), fmt::format("restore: clear {}_archive", t.Name)));
    }
  }
  // The batch row goes last, after no twin holds rows under its id.
  if (auto r = tx->Exec(ctx, "DELETE FROM reset_batches WHERE id = ?", batch_id); !r) {
    return Fail(Wrap(r.error(), "restore: delete batch"));
  }
  if (auto st = writeAudit(ctx, *tx, "transaction_history_restored", FormatRFC3339UTC(clock::Now()), actor_id,
                           blocked_actor_id, {{"batch_id", batch_id}, {"sales_restored", restored}});
      !st) {
    return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return restored;
}

// Removes a batch for good without touching the live tables. An empty batch may go at once; one
// with rows must have passed its retention.
Status HistoryRepo::DeleteResetBatch(const Context& ctx, db::Querier& q, std::string_view batch_id,
                                     std::string_view actor_id, std::string_view blocked_actor_id) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(tx.error());
  std::string created_at;
  int64_t sales_count = 0;
  // sales_count is read now because the audit entry needs it after the batch row is gone.
  if (auto st = tx->QueryRow(ctx, "SELECT created_at, sales_count FROM reset_batches WHERE id = ?", batch_id)
                    .Scan(created_at, sales_count);
      !st) {
    if (Is(st.error(), db::ErrNoRows)) {
      return Fail(Wrap(ErrResetBatchNotFound, fmt::format("delete batch {}", Quote(batch_id))));
    }
    return Fail(Wrap(st.error(), "delete: look up batch"));
  }
  auto holds = batchHoldsRows(ctx, *tx, batch_id);
  if (!holds) return Fail(Wrap(holds.error(), "delete: look up batch"));
  if (*holds) {
    auto days = resolveArchiveMinDays(ctx, *tx);
    // Where the list passes over an unreadable retention or creation time, the delete stops with
    // an error, as it must not remove records on a guess.
    if (!days) return Fail(days.error());
    auto created = ParseRFC3339(created_at);
    if (!created) {
      return Fail(Errorf("delete: parse batch created_at {}: not an RFC 3339 time", Quote(created_at)));
    }
    Time until = computeRetainedUntil(created->time, created->offset_seconds, *days);
    // Strictly earlier than until is refused, with the date in the message; at until itself the
    // delete goes ahead.
    if (clock::Now() < until) return Fail(retentionRefusal(until));
  }
  for (const ArchiveTable& t : resetArchiveTables()) {
    if (auto r = tx->Exec(ctx, fmt::format("DELETE FROM {}_archive WHERE reset_batch_id = ?", t.Name), batch_id); !r) {
      return Fail(Wrap(r.error(), fmt::format("delete: clear {}_archive", t.Name)));
    }
  }
  if (auto r = tx->Exec(ctx, "DELETE FROM reset_batches WHERE id = ?", batch_id); !r) {
    return Fail(Wrap(r.error(), "delete: delete batch"));
  }
  if (auto st = writeAudit(ctx, *tx, "transaction_archive_purged", FormatRFC3339UTC(clock::Now()), actor_id,
                           blocked_actor_id, {{"batch_id", batch_id}, {"sales_count", sales_count}});
      !st) {
    return Fail(st.error());
  }
  return tx->Commit();
}

}  // namespace cv::history
