// Baskets thrown away before payment: this till's own and those journaled
// from other tills. No sale happened, so they stand beside the sales figures.
#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"

namespace cv::reports {

// Stores and reads baskets cleared before payment, where an empty till_id marks a basket of this
// till and a filled one a basket journaled from another. A local basket may have its id and time
// made up here; a journaled one must bring id, time and till, and a repeat of it is skipped. Local
// rows are paged out by a cursor of created_at and id. Both inserts derive local_date from
// created_at in SQL, and the totals of a day select on that column.
Result<std::string> ReportsRepo::InsertClearedBasket(const Context& ctx, db::Querier& q,
                                                     const ClearedBasket& b) const {
  std::string id = b.ID;
  // An id set by the caller is kept; an empty one is replaced here.
  if (id.empty()) {
    auto u = db::NewUUID();
    if (!u) return Fail(Wrap(u.error(), "insert cleared basket"));
    id = *u;
  }
  // The sale screen passes no time: the basket was cleared now.
  std::string created_at = b.CreatedAt.empty() ? FormatRFC3339UTC(clock::Now()) : b.CreatedAt;
  // One of this till's own belongs to the shift open on its register.
  auto r = q.Exec(ctx,
                  "INSERT INTO cleared_baskets (id, created_at, local_date, register_id, till_id, actor_id, "
                  "line_count, total_minor, shift_id) VALUES (?1, ?2, COALESCE(date(?2, 'localtime'), ''), ?3, ?4, ?5, "
                  "?6, ?7, CASE WHEN ?4 IS NULL THEN (SELECT id FROM shifts WHERE register_id = ?3 AND closed_at IS NULL) "
                  "END)",
                  id, created_at, nullIfEmpty(b.RegisterID), nullIfEmpty(b.TillID), nullIfEmpty(b.ActorID),
                  b.LineCount, b.Total.Minor());
  if (!r) return Fail(Wrap(r.error(), "insert cleared basket"));
  // b is const, so a generated id reaches the caller through this result.
  return id;
}

Result<bool> ReportsRepo::ApplyJournaledClearedBasket(const Context& ctx, db::Querier& q,
                                                      const ClearedBasket& b) const {
  constexpr std::string_view kOp = "apply journaled cleared basket";
  // The checks come before the SQL because the row would go in wrongly placed: an empty TillID
  // would list it among this till's own baskets in LocalClearedBasketsSince, and an empty
  // CreatedAt would leave local_date empty, so that no day counts it.
  if (b.ID.empty()) return Fail(Error(fmt::format("{}: ID is required", kOp)));
  if (b.CreatedAt.empty()) return Fail(Error(fmt::format("{}: CreatedAt is required", kOp)));
  if (b.TillID.empty()) return Fail(Error(fmt::format("{}: TillID is required", kOp)));
  auto r = q.Exec(ctx,
                  "INSERT OR IGNORE INTO cleared_baskets (id, created_at, local_date, register_id, till_id, actor_id, "
                  "line_count, total_minor, received_at) VALUES (?1, ?2, COALESCE(date(?2, 'localtime'), ''), ?3, ?4, "
                  "?5, ?6, ?7, COALESCE(?8, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')))",
                  b.ID, b.CreatedAt, nullIfEmpty(b.RegisterID), b.TillID, nullIfEmpty(b.ActorID), b.LineCount,
                  b.Total.Minor(), nullIfEmpty(b.ReceivedAt));
  if (!r) return Fail(Wrap(r.error(), kOp));
  // False means that the statement ran but added nothing, as when the same entry is delivered
  // twice.
  return r->rows_affected > 0;
}

// Pages by key: the caller passes the created_at and id of the last row it has. Of two baskets
// stamped 10:00:00 with ids a and b, the cursor (10:00:00, a) still yields b, which a test on the
// time alone would skip. An empty cursor starts at the beginning, as other text sorts after it.
Result<std::vector<ClearedBasket>> ReportsRepo::LocalClearedBasketsSince(const Context& ctx, db::Querier& q,
                                                                         std::string_view cursor_at,
                                                                         std::string_view cursor_id,
                                                                         int limit) const {
  return collectRows<ClearedBasket>(
      ctx, q,
      "SELECT id, created_at, COALESCE(register_id, ''), COALESCE(actor_id, ''), line_count, total_minor "
      "FROM cleared_baskets WHERE (till_id IS NULL OR till_id = '') "
      "AND (created_at > ?1 OR (created_at = ?1 AND id > ?2)) ORDER BY created_at, id LIMIT ?3",
      {db::Value(cursor_at), db::Value(cursor_id), db::Value(limit)}, "local cleared baskets",
      "scan local cleared basket", [](db::Rows& r, ClearedBasket& b) -> Status {
        int64_t total = 0;
        if (auto st = r.Scan(b.ID, b.CreatedAt, b.RegisterID, b.ActorID, b.LineCount, total); !st) return st;
        b.Total = Money::FromMinor(total);
        return Ok();
      });
}

Result<ReportsRepo::ClearedBasketsTotal> ReportsRepo::ClearedBasketsForTill(const Context& ctx, db::Querier& q,
                                                                            std::string_view business_date,
                                                                            std::string_view till_key,
                                                                            const OwnTill& own) const {
  ClearedBasketsTotal out;
  // The placeholders go by position, so the arguments are joined in the order of the text: the
  // date, those of OwnTillSQL, the till key. A day without baskets still gives one row, of 0 and
  // 0.
  if (auto st = q.QueryRow(ctx,
                           "SELECT COUNT(*), COALESCE(SUM(b.total_minor), 0) FROM cleared_baskets b "
                           "WHERE b.local_date = date(?) AND " + OwnTillSQL("b", own) + " = ?",
                           concatArgs(concatArgs({db::Value(business_date)}, OwnTillArgs(own)), {db::Value(till_key)}))
                    .Scan(out.Count, out.Total);
      !st) {
    return Fail(Wrap(st.error(), "cleared baskets for till"));
  }
  return out;
}

}  // namespace cv::reports
