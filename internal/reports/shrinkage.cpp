// Value that left a basket before it was paid for: a priced line removed or
// reduced, with the operator's reason. Not a refund: no sale exists yet.
#include <fmt/format.h>

#include "internal/db/uuid.h"
#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"

namespace cv::reports {

// An empty ID gets a fresh UUID here. As e is const, the caller is not told which id was stored.
// The value is stored as passed and is not recomputed from quantity and unit price.
Status ReportsRepo::InsertShrinkageEvent(const Context& ctx, db::Querier& q, const ShrinkageEvent& e) const {
  std::string id = e.ID;
  if (id.empty()) {
    auto u = db::NewUUID();
    if (!u) return Fail(Wrap(u.error(), "insert shrinkage_events"));
    id = *u;
  }
  // The reason is checked by the table: anything but void, comp or waste is refused.
  auto r = q.Exec(ctx,
                  "INSERT INTO shrinkage_events (id, reason_category, item_id, item_name, sku, quantity, "
                  "unit_price_minor, extended_value_minor, actor_id, approver_id, note, order_type, register_id, "
                  "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  id, e.ReasonCategory, nullIfEmpty(e.ItemID), e.ItemName, nullIfEmpty(e.SKU), e.Quantity,
                  e.UnitPriceMinor, e.ExtendedValueMinor, nullIfEmpty(e.ActorID), nullIfEmpty(e.ApproverID),
                  nullIfEmpty(e.Note), e.OrderType, nullIfEmpty(e.RegisterID), e.CreatedAt);
  // The prefix covers a refused reason as well as any other failed insert, and the tests check
  // that the message starts with it.
  if (!r) return Fail(Wrap(r.error(), "insert shrinkage_events"));
  return Ok();
}

// Reasons without events in the window get no row, so a caller that wants a fixed set of reasons
// has to fill in the zeros.
Result<std::vector<ShrinkageReasonTotal>> ReportsRepo::ShrinkageByReason(const Context& ctx, db::Querier& q,
                                                                         Time from, Time to) const {
  // The alias is empty because the query reads one table under its own name.
  Where w = creationWhere(from, to, "");
  return collectRows<ShrinkageReasonTotal>(
      ctx, q,
      "SELECT reason_category, COUNT(*), COALESCE(SUM(extended_value_minor), 0) FROM shrinkage_events WHERE " +
          w.condition + " GROUP BY reason_category ORDER BY reason_category",
      w.args, "shrinkage by reason", "scan shrinkage reason total",
      [](db::Rows& r, ShrinkageReasonTotal& t) { return r.Scan(t.ReasonCategory, t.Count, t.Total); });
}

// Events are grouped by the recorded name and not by item id, so one item logged as "Latte" and
// "Caffe latte" ranks as two rows. Items of equal value come in no fixed order.
Result<std::vector<TopItem>> ReportsRepo::ShrinkageTopItems(const Context& ctx, db::Querier& q, Time from, Time to,
                                                            int limit) const {
  // The limit is the last placeholder of the statement, so it has to follow the window's
  // arguments.
  Where w = creationWhere(from, to, "");
  return collectRows<TopItem>(
      ctx, q,
      "SELECT item_name, COALESCE(SUM(quantity), 0), COALESCE(SUM(extended_value_minor), 0) AS v "
      "FROM shrinkage_events WHERE " +
          w.condition + " GROUP BY item_name ORDER BY v DESC LIMIT ?",
      concatArgs(w.args, {db::Value(limit)}), "shrinkage top items", "scan shrinkage top item",
      [](db::Rows& r, TopItem& t) { return r.Scan(t.Name, t.Qty, t.Revenue); });
}

}  // namespace cv::reports
