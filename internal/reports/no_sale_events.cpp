// Drawer openings without a sale: this till's own events and those journaled
// from other tills, their paging for the journal push, and their counts.
#include <fmt/format.h>

#include "internal/db/uuid.h"
#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/windows.h"

namespace cv::reports {

namespace {

// Own rows carry no till id.
constexpr std::string_view kOwn = "(till_id IS NULL OR till_id = '')";

}  // namespace

// Returns the id the row was stored under, which is a new UUID when the event brought none. An
// empty TillID is stored as NULL and marks the row as this till's own; only then is a shift looked
// up. Without a register, or with no shift open on it, shift_id stays NULL and the opening is
// still recorded. ReceivedAt is not written here.
Result<std::string> ReportsRepo::InsertNoSaleEvent(const Context& ctx, db::Querier& q, const NoSaleEvent& e) const {
  // local_date is derived from CreatedAt in the machine's time zone: at +04:00,
  // 2026-03-14T21:30:00Z is stored under 2026-03-15. Text SQLite cannot read as a time gives an
  // empty local_date, which no day or date range matches.
  if (e.CreatedAt.empty()) return Fail(Error("insert no-sale event: CreatedAt is required"));
  std::string id = e.ID;
  if (id.empty()) {
    auto u = db::NewUUID();
    if (!u) return Fail(Wrap(u.error(), "insert no-sale event"));
    id = *u;
  }
  // One of this till's own belongs to the shift open on its register.
  auto r = q.Exec(ctx,
                  "INSERT INTO no_sale_events (id, created_at, local_date, register_id, till_id, actor_id, "
                  "approver_id, reason, shift_id) VALUES (?1, ?2, COALESCE(date(?2, 'localtime'), ''), ?3, ?4, ?5, "
                  "?6, ?7, CASE WHEN ?4 IS NULL THEN (SELECT id FROM shifts WHERE register_id = ?3 AND closed_at IS NULL) "
                  "END)",
                  id, e.CreatedAt, nullIfEmpty(e.RegisterID), nullIfEmpty(e.TillID), nullIfEmpty(e.ActorID),
                  nullIfEmpty(e.ApproverID), nullIfEmpty(e.Reason));
  if (!r) return Fail(Wrap(r.error(), "insert no-sale event"));
  return id;
}

// Can be repeated for the same event: a row whose id is already stored is ignored, and the result
// is then false, not an error. No shift_id is written, so another till's opening is not tied to a
// shift here. An empty ReceivedAt becomes the current UTC time.
Result<bool> ReportsRepo::ApplyJournaledNoSaleEvent(const Context& ctx, db::Querier& q, const NoSaleEvent& e) const {
  constexpr std::string_view kOp = "apply journaled no-sale event";
  if (e.ID.empty()) return Fail(Error(fmt::format("{}: ID is required", kOp)));
  if (e.CreatedAt.empty()) return Fail(Error(fmt::format("{}: CreatedAt is required", kOp)));
  // A row without a till id counts as this till's own, so storing one here would send another
  // till's event out again through LocalNoSaleEventsSince.
  if (e.TillID.empty()) return Fail(Error(fmt::format("{}: TillID is required", kOp)));
  auto r = q.Exec(ctx,
                  "INSERT OR IGNORE INTO no_sale_events (id, created_at, local_date, register_id, till_id, actor_id, "
                  "approver_id, reason, received_at) VALUES (?1, ?2, COALESCE(date(?2, 'localtime'), ''), ?3, ?4, "
                  "?5, ?6, ?7, COALESCE(?8, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')))",
                  e.ID, e.CreatedAt, nullIfEmpty(e.RegisterID), e.TillID, nullIfEmpty(e.ActorID),
                  nullIfEmpty(e.ApproverID), nullIfEmpty(e.Reason), nullIfEmpty(e.ReceivedAt));
  if (!r) return Fail(Wrap(r.error(), kOp));
  return r->rows_affected > 0;
}

// Pages by the pair of created_at and id, so events made at the same instant are neither skipped
// nor repeated. With a, b and c all made at 10:00 and a limit of 2, the first page ends at b, and
// the cursor (10:00, b) brings c. Two empty cursors start at the oldest row. The cursor is
// compared as text, so pass created_at back exactly as it was returned.
Result<std::vector<NoSaleEvent>> ReportsRepo::LocalNoSaleEventsSince(const Context& ctx, db::Querier& q,
                                                                     std::string_view cursor_at,
                                                                     std::string_view cursor_id, int limit) const {
  std::string sql = fmt::format(
      "SELECT id, created_at, COALESCE(register_id, ''), COALESCE(actor_id, ''), COALESCE(approver_id, ''), "
      "COALESCE(reason, '') FROM no_sale_events WHERE {} AND (created_at > ?1 OR (created_at = ?1 AND id > ?2)) "
      "ORDER BY created_at, id LIMIT ?3",
      kOwn);
  return collectRows<NoSaleEvent>(
      ctx, q, sql, {db::Value(cursor_at), db::Value(cursor_id), db::Value(limit)}, "local no-sale events",
      "scan local no-sale event", [](db::Rows& r, NoSaleEvent& e) {
        // The order follows the SELECT list. TillID and ReceivedAt are not read and keep their
        // defaults.
        return r.Scan(e.ID, e.CreatedAt, e.RegisterID, e.ActorID, e.ApproverID, e.Reason);
      });
}

// Takes the later of the newest own no-sale event and the newest own cleared basket. MAX over no
// rows gives NULL, which the outer MAX skips, so one empty table does no harm and two give an
// empty string.
Result<std::string> ReportsRepo::NewestLocalJournalEntryAt(const Context& ctx, db::Querier& q) const {
  std::string sql = fmt::format(
      "SELECT COALESCE(MAX(m), '') FROM (SELECT MAX(created_at) AS m FROM no_sale_events WHERE {0} "
      "UNION ALL SELECT MAX(created_at) FROM cleared_baskets WHERE {0})",
      kOwn);
  auto r = q.QueryRow(ctx, sql).Get<std::string>();
  if (!r) return Fail(Wrap(r.error(), "newest local journal entry"));
  return *r;
}

// Counts by the local day an opening was made, both ends included and whichever till it came from.
// An event that arrived days later still counts on its original day.
Result<int64_t> ReportsRepo::NoSaleCountForDateRange(const Context& ctx, db::Querier& q, std::string_view first,
                                                     std::string_view last) const {
  auto r = q.QueryRow(ctx, "SELECT COUNT(*) FROM no_sale_events WHERE local_date BETWEEN date(?) AND date(?)", first,
                      last)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "no-sale count for date range"));
  return *r;
}

// Counts by arrival, unlike the date range above: an opening made at 21:50 that arrives at 22:05
// belongs to the window starting at 22:00. The late no-sale figures use the same condition plus an
// earlier created_at, so they are part of this count and not an addition to it.
Result<int64_t> ReportsRepo::NoSaleCountForInstantWindow(const Context& ctx, db::Querier& q, Time from, Time to,
                                                         const WindowBooks& books) const {
  Where w = inBooks(instantWhere(eventArrivalCol(), from, to), books, BookRows::kNoSales, "");
  auto r = q.QueryRow(ctx, "SELECT COUNT(*) FROM no_sale_events WHERE " + w.condition, w.args).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "no-sale count for instant window"));
  return *r;
}

Result<NoSaleOpens> ReportsRepo::NoSaleOpensForTill(const Context& ctx, db::Querier& q,
                                                    std::string_view business_date, std::string_view till_key,
                                                    const OwnTill& own) const {
  // The placeholders are filled by position: the date, then the arguments of the own-till
  // expression, then the till key. Moving a condition in the SQL means moving its arguments too.
  auto rows = q.Query(ctx,
                      "SELECT COALESCE(e.actor_id, '') AS a, COUNT(*) FROM no_sale_events e "
                      "WHERE e.local_date = date(?) AND " + OwnTillSQL("e", own) + " = ? GROUP BY a ORDER BY a",
                      concatArgs(concatArgs({db::Value(business_date)}, OwnTillArgs(own)), {db::Value(till_key)}));
  if (!rows) return Fail(Wrap(rows.error(), "no-sale opens"));
  NoSaleOpens out;
  while (rows->Next()) {
    std::string actor;
    int64_t n = 0;
    if (auto st = rows->Scan(actor, n); !st) return Fail(Wrap(st.error(), "scan no-sale opens"));
    // Grouping gives each actor one row, so plain assignment loses nothing. Openings without an
    // actor are kept under the empty key and count in Total.
    out.ByActor[actor] = n;
    out.Total += n;
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// The condition goes into the SQL text as it is, so callers pass fixed SQL that uses the alias e
// and hand over values through args. The left join keeps openings whose user row is gone; those
// show the actor id as the name. Ties in count are ordered by name and then id, which keeps the
// list stable between calls.
Result<std::vector<NoSaleOperator>> ReportsRepo::noSaleOperators(const Context& ctx, db::Querier& q,
                                                                 std::string_view condition,
                                                                 const std::vector<db::Value>& args) const {
  std::string sql = fmt::format(
      "SELECT COALESCE(e.actor_id, '') AS cid, "
      "COALESCE(NULLIF(u.display_name, ''), u.username, e.actor_id, '') AS dn, COUNT(*) AS n "
      "FROM no_sale_events e LEFT JOIN users u ON u.id = e.actor_id WHERE {} "
      "GROUP BY cid ORDER BY n DESC, dn ASC, cid ASC",
      condition);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), "no-sale operators"));
  std::vector<NoSaleOperator> out;
  while (rows->Next()) {
    NoSaleOperator o;
    if (auto st = rows->Scan(o.CashierID, o.DisplayName, o.Count); !st) {
      return Fail(Wrap(st.error(), "no-sale operators scan"));
    }
    out.push_back(std::move(o));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "no-sale operators rows"));
  return out;
}

Result<std::vector<NoSaleOperator>> ReportsRepo::NoSaleOperatorsForDay(const Context& ctx, db::Querier& q,
                                                                       std::string_view day) const {
  // Selects by the day the opening was made, whereas the instant window below selects by arrival,
  // so the two can list different events for the same day.
  return noSaleOperators(ctx, q, "e.local_date = date(?)", {db::Value(day)});
}

Result<std::vector<NoSaleOperator>> ReportsRepo::NoSaleOperatorsForInstantWindow(const Context& ctx, db::Querier& q,
                                                                                 Time from, Time to,
                                                                                 const WindowBooks& books) const {
  Where w = inBooks(instantWhere(eventArrivalCol("e"), from, to), books, BookRows::kNoSales, "e");
  return noSaleOperators(ctx, q, w.condition, w.args);
}

Result<NoSaleForShiftResult> ReportsRepo::NoSaleForShift(const Context& ctx, db::Querier& q,
                                                         std::string_view shift_id) const {
  std::string found;
  // Only the success of this lookup matters. It comes first so that an unknown shift is reported
  // as an error and not as a shift with no openings.
  if (auto st = q.QueryRow(ctx, "SELECT id FROM shifts WHERE id = ?", shift_id).Scan(found); !st) {
    return Fail(Wrap(st.error(), "no-sale for shift"));
  }
  // The shift's own openings, not its window: one made in the second a
  // shift closed and the next opened is the one shift's it was made in.
  auto ops = noSaleOperators(ctx, q, "e.shift_id = ?", {db::Value(std::string(shift_id))});
  if (!ops) return Fail(Wrap(ops.error(), "no-sale for shift"));
  NoSaleForShiftResult out;
  // The total is summed before the list is moved out, since ops holds nothing dependable
  // afterwards. It includes the group without an actor.
  for (const auto& o : *ops) out.Total += o.Count;
  out.Operators = std::move(*ops);
  return out;
}

}  // namespace cv::reports
