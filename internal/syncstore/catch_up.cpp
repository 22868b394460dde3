/*
 * Keeps the list of tills whose records may be missing here, as rows of till_catch_up. Waits are
 * added after a restore or for tills the caller names, looked up by till id, and removed either
 * when the till has sent its records or when it is let go. A till that joined again has former
 * ids, and the lookup, the ending and the release each treat those differently. Nothing here opens
 * a transaction, so steps that must stand or fall together need one from the caller.
 */
#include "internal/syncstore/catch_up.h"

#include <fmt/format.h>

#include "internal/db/sql_reads.h"
#include "internal/syncstore/outbox.h"

namespace cv::syncstore {

namespace {

// The order must match the Scan in scanWait, which reads by position. The roster query in
// AwaitRosterAfterRestore selects its five values in this order too.
constexpr std::string_view kColumns = "till_id, name, cause, since, held_until";

Status scanWait(db::Rows& r, TillWait& w) { return r.Scan(w.TillID, w.Name, w.Cause, w.Since, w.HeldUntil); }

// The ids ?1 is known by: its own, those it had before it joined again, and
// that of the till whose former id it is. A former id that is a till on the
// roster now is that till's own.
constexpr std::string_view kSameTill =
    "(SELECT ?1 UNION SELECT f.former_id FROM till_former_ids f WHERE f.till_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
    "tills t WHERE t.id = f.former_id) UNION SELECT f.till_id FROM till_former_ids f WHERE f.former_id = ?1 AND NOT "
    "EXISTS (SELECT 1 FROM tills t WHERE t.id = f.former_id))";

}  // namespace

Result<std::vector<TillWait>> AwaitRosterAfterRestore(const Context& ctx, db::Querier& q, Time now) {
  // A till that follows a main till pushes to it; its roster is a copy.
  auto follows = db::rowExists(ctx, q, "SELECT 1 FROM settings WHERE key = 'sync.primary_url' AND TRIM(value) <> ''");
  if (!follows) return Fail(Wrap(follows.error(), "roster to catch up"));
  // Returns before any write, so a following till gets neither journal marks nor waits.
  if (*follows) return std::vector<TillWait>();
  // Each kind has a mark of its own per till. OR IGNORE leaves an existing mark alone, so only a
  // journal never marked starts at 0.
  for (std::string_view kind : {kOutboxSale, kOutboxNoSale, kOutboxClearedBasket, kOutboxClose}) {
    if (auto r = q.Exec(ctx,
                        "INSERT OR IGNORE INTO sync_journal_held (till_id, kind, seq) SELECT id, ?, 0 FROM tills "
                        "WHERE role = 'additional'",
                        kind);
        !r) {
      return Fail(Wrap(r.error(), "mark the roster's journals"));
    }
  }
  // How far the books hold each till: its newest sale or void here.
  auto tills = db::collectRows<TillWait>(
      ctx, q,
      "SELECT t.id, t.name, ?1, ?2, COALESCE((SELECT strftime('%Y-%m-%dT%H:%M:%SZ', MAX(MAX(datetime(s.created_at)), "
      "COALESCE(MAX(datetime(s.voided_at)), ''))) FROM sales s WHERE s.till_id = t.id OR s.till_id IN (SELECT "
      "f.former_id FROM till_former_ids f WHERE f.till_id = t.id)), '') FROM tills t WHERE t.role = 'additional' "
      "ORDER BY t.name, t.id",
      {db::Value(std::string(kCatchUpRestore)), db::Value(FormatRFC3339UTC(now))}, "roster to catch up",
      "scan roster till", scanWait);
  // HeldUntil is the later of the newest sale and the newest void, former ids included: a sale at
  // 10:00 and a void at 11:00 give 11:00. The inner COALESCE matters because SQLite's two-argument
  // MAX is NULL when either side is, which would make a till without voids look like one without
  // sales.
  if (!tills) return tills;
  // A till already waited for keeps its stored row, while the list returned still shows it with
  // the cause and time of this call.
  if (auto st = AwaitTills(ctx, q, *tills); !st) return Fail(st.error());
  return tills;
}

// An error stops the loop, and the tills already inserted stay unless the caller rolls back.
Status AwaitTills(const Context& ctx, db::Querier& q, const std::vector<TillWait>& tills) {
  for (const auto& w : tills) {
    if (auto r = q.Exec(ctx,
                        "INSERT OR IGNORE INTO till_catch_up (till_id, name, cause, since, held_until) VALUES (?, ?, "
                        "?, ?, ?)",
                        w.TillID, w.Name, w.Cause, w.Since, w.HeldUntil);
        !r) {
      return Fail(Wrap(r.error(), "wait for till"));
    }
  }
  return Ok();
}

Result<std::vector<TillWait>> TillWaits(const Context& ctx, db::Querier& q) {
  return db::collectRows<TillWait>(ctx, q, fmt::format("SELECT {} FROM till_catch_up ORDER BY name, till_id", kColumns),
                                   {}, "tills waited for", "scan till waited for", scanWait);
}

// Follows former ids both ways. If a till was A and joined again as B, asking for B finds a wait
// on A, and asking for A finds one on B. Once A is on the roster as a till of its own, the link no
// longer counts. Of several waits the oldest is returned.
Result<std::optional<TillWait>> WaitFor(const Context& ctx, db::Querier& q, std::string_view till_id) {
  if (till_id.empty()) return std::optional<TillWait>();
  auto rows = db::collectRows<TillWait>(
      ctx, q, fmt::format("SELECT {} FROM till_catch_up WHERE till_id IN {} ORDER BY since LIMIT 1", kColumns, kSameTill),
      {db::Value(std::string(till_id))}, "till waited for", "scan till waited for", scanWait);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<TillWait>();
  return std::optional<TillWait>(std::move(rows->front()));
}

// Works in one direction only, unlike WaitFor: records from B also end the wait on its former id
// A, but A does not end a wait on B. DELETE with RETURNING removes the rows and reports them in a
// single statement.
Result<std::vector<TillWait>> EndWaitsOf(const Context& ctx, db::Querier& q, std::string_view till_id) {
  return db::collectRows<TillWait>(
      ctx, q,
      fmt::format("DELETE FROM till_catch_up WHERE till_id = ?1 OR till_id IN (SELECT f.former_id FROM till_former_ids "
                  "f WHERE f.till_id = ?1 AND NOT EXISTS (SELECT 1 FROM tills t WHERE t.id = f.former_id)) RETURNING {}",
                  kColumns),
      {db::Value(std::string(till_id))}, "end the wait for till", "scan ended wait", scanWait);
}

// Matches the exact id alone, so a wait under a former id stays and has to be released by that id.
Result<std::optional<TillWait>> ReleaseWait(const Context& ctx, db::Querier& q, std::string_view till_id) {
  auto rows = db::collectRows<TillWait>(ctx, q,
                                        fmt::format("DELETE FROM till_catch_up WHERE till_id = ? RETURNING {}", kColumns),
                                        {db::Value(std::string(till_id))}, "release the wait for till",
                                        "scan released wait", scanWait);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<TillWait>();
  return std::optional<TillWait>(std::move(rows->front()));
}

Result<int64_t> OutboxHead(const Context& ctx, db::Querier& q, std::string_view kind) {
  // MAX over no rows is NULL, which COALESCE turns into 0.
  auto n = q.QueryRow(ctx, "SELECT COALESCE(MAX(seq), 0) FROM sync_push_outbox WHERE kind = ?", kind).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "outbox head"));
  return *n;
}

}  // namespace cv::syncstore
