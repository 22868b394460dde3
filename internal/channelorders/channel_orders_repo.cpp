/*
 * Applies numbered revisions of channel orders, moving stock only by what changed, and reads
 * orders back. Apply validates, opens a transaction, writes the order row, loads the stored lines
 * and their items, then takes each input line in turn: bind, pick a location, move stock, write
 * the row. The counters qty_applied and restocked_applied on the line rows hold what earlier
 * revisions counted, so a newer one moves the difference. Order, lines and movements are kept or
 * undone together. List and Get share one column list, which the scan function follows in order.
 */
#include "internal/channelorders/channel_orders_repo.h"

#include <algorithm>
#include <map>
#include <span>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/channelorders/channel_orders_internal.h"
#include "internal/clock/clock.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_batch.h"
#include "internal/db/sql_lists.h"
#include "internal/db/uuid.h"
#include "internal/stock/stock_repo.h"

namespace cv::channelorders {

namespace {

// These texts are stored in channel_orders.status and compared exactly, so a changed spelling
// would no longer match the rows already written.
constexpr std::string_view kStatusNew = "new";
constexpr std::string_view kStatusCancelled = "cancelled";
constexpr std::string_view kStatusRefunded = "refunded";
constexpr std::string_view kStatusPartiallyRefunded = "partially_refunded";

// A limit outside 1 to 500 falls back to 100 and is not clamped: 501 gives at most 100 orders, not
// 500.
constexpr int kDefaultListLimit = 100;
constexpr int kMaxListLimit = 500;

// The attached ErrInvalidChannelOrder lets a caller tell bad input from a database failure.
Error invalid(std::string message) { return Errorw(std::move(message), {ErrInvalidChannelOrder}); }

// An id made of spaces alone counts as missing, just like an empty one.
bool blank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

// Checks in a fixed order and answers the first failure: the caller shows
// the text, and the cloud's tests compare it.
Status validateChannelOrder(const ChannelOrderInput& in) {
  if (blank(in.DirectiveID)) return Fail(invalid("channel order: directive id required"));
  if (blank(in.ConnectionID)) return Fail(invalid("channel order: connection id required"));
  if (blank(in.ExternalOrderID)) return Fail(invalid("channel order: external order id required"));
  if (in.Revision < 1) return Fail(invalid("channel order: revision must be at least 1"));
  if (in.LocationID.empty()) return Fail(invalid("channel order: stock location required"));
  if (in.Lines.empty()) return Fail(invalid("channel order: at least one line required"));
  if (in.Lines.size() > kMaxChannelOrderLines) return Fail(invalid("channel order: too many lines"));
  // Each line is checked completely before the next, so with two bad lines the first one's message
  // is answered. A repeated line id is not refused here; applyLine deals with it.
  for (const ChannelOrderLineInput& l : in.Lines) {
    if (blank(l.LineID)) return Fail(invalid("channel order: line id required"));
    if (l.Qty < 1) return Fail(invalid(fmt::format("channel order: line {} quantity must be above zero", l.LineID)));
    // moveStock relies on this bound when it turns quantity differences into doubles.
    if (l.Qty > kMaxChannelQuantity) {
      return Fail(invalid(fmt::format("channel order: line {} quantity out of range", l.LineID)));
    }
    // The product is not used here; the multiplication only shows that price times quantity fits
    // in 64 bits, which ItemsSubtotal needs again later.
    int64_t amount = 0;
    if (__builtin_mul_overflow(l.UnitPrice, l.Qty, &amount)) {
      return Fail(invalid(fmt::format("channel order: line {} amount out of range", l.LineID)));
    }
    // With the next check this keeps 0 <= restocked <= refunded <= quantity. For quantity 3 and
    // refunded 2, restocked may be 0 to 2, so a line cannot put back more units than it took.
    if (l.RefundedQuantity < 0 || l.RefundedQuantity > l.Qty) {
      return Fail(invalid(fmt::format("channel order: line {} refunded quantity out of range", l.LineID)));
    }
    if (l.RestockedQuantity < 0 || l.RestockedQuantity > l.RefundedQuantity) {
      return Fail(invalid(fmt::format("channel order: line {} restocked quantity out of range", l.LineID)));
    }
  }
  return Ok();
}

// The first row of a single-row read: true when found, false when the query
// found nothing, the error otherwise.
template <class... T>
Result<bool> scanFirst(db::Row row, T&... out) {
  // No row is an ordinary answer here: on false, matchLine goes on to its next lookup. The outputs
  // follow the order of the selected columns and are to be used only after true.
  auto st = row.Scan(out...);
  if (st) return true;
  if (Is(st.error(), db::ErrNoRows)) return false;
  return Fail(st.error());
}

// What a line turned out to stand for. matched lets its quantities be counted, tracked lets them
// move stock. An item id without matched means the item is known but not which variant was sold;
// with a variant, item_id names the item it belongs to.
struct lineBinding {
  std::string item_id;
  std::string variant_id;
  bool tracked = false;
  bool matched = false;
};

// Binds a line by active variant id, active variant SKU, item id (active or
// retired), item SKU; the first found wins. Failures come back unchanged.
Result<lineBinding> matchLine(const Context& ctx, db::Querier& q, const ChannelOrderLineInput& l) {
  lineBinding b;
  bool found = false;
  bool item_level = false;
  // Each lookup runs only when its key is given and nothing was found before. An item whose SKU
  // equals that of an active variant therefore loses to the variant.
  if (!l.CloudVariantID.empty()) {
    auto f = scanFirst(q.QueryRow(ctx, "SELECT id, item_id FROM item_variants WHERE id = ? AND is_active = 1",
                                  l.CloudVariantID),
                       b.variant_id, b.item_id);
    if (!f) return Fail(f.error());
    found = *f;
  }
  if (!found && !l.SKU.empty()) {
    auto f = scanFirst(
        q.QueryRow(ctx, "SELECT id, item_id FROM item_variants WHERE sku = ? AND is_active = 1", l.SKU),
        b.variant_id, b.item_id);
    if (!f) return Fail(f.error());
    found = *f;
  }
  if (!found && !l.CloudItemID.empty()) {
    auto f = scanFirst(q.QueryRow(ctx, "SELECT id FROM items WHERE id = ?", l.CloudItemID), b.item_id);
    if (!f) return Fail(f.error());
    // item_level records that no variant was named, which decides below whether the item's
    // variants have to be checked.
    found = item_level = *f;
  }
  if (!found && !l.SKU.empty()) {
    auto f = scanFirst(q.QueryRow(ctx, "SELECT id FROM items WHERE sku = ?", l.SKU), b.item_id);
    if (!f) return Fail(f.error());
    found = item_level = *f;
  }
  // Finding nothing is an answer, not an error: the line is still stored, marked as unmatched.
  if (!found) return lineBinding{};
  bool untracked = false;
  // Tracking is a setting of the item, so it is read for a variant's item as well. Here a missing
  // row is a failure, unlike in the lookups above.
  if (auto st = q.QueryRow(ctx, "SELECT stock_untracked FROM items WHERE id = ?", b.item_id).Scan(untracked); !st) {
    return Fail(st.error());
  }
  if (item_level) {
    // The line cannot tell which variant was sold: keep the item on the
    // line, but move nothing until a revision names the variant.
    bool has_variants = false;
    auto st = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM item_variants WHERE item_id = ? AND is_active = 1)",
                         b.item_id)
                  .Scan(has_variants);
    if (!st) return Fail(st.error());
    if (has_variants) return lineBinding{.item_id = b.item_id};
  }
  b.matched = true;
  b.tracked = !untracked;
  return b;
}

// The active location holding most of the item (without variant) or the
// variant (without item); ties to the earlier inventory row. Nothing found,
// or the read failing, is nullopt: the caller's location is used then.
std::optional<std::string> bestLocation(const Context& ctx, db::Querier& q, std::string_view item_id,
                                        std::string_view variant_id) {
  std::string loc;
  // NullIfEmpty turns an empty id into NULL, and in SQL a comparison with NULL is not true, so
  // that half of the OR finds nothing. With 4 units at one location and 9 at another, the second
  // is answered.
  auto f = scanFirst(q.QueryRow(ctx,
                                "SELECT i.location_id FROM inventory i "
                                "JOIN stock_locations l ON l.id = i.location_id AND l.is_active = 1 "
                                "WHERE (i.item_id = ? AND i.variant_id IS NULL) "
                                "OR (i.variant_id = ? AND i.item_id IS NULL) "
                                "ORDER BY i.quantity DESC, i.rowid LIMIT 1",
                                db::NullIfEmpty(item_id), db::NullIfEmpty(variant_id)),
                     loc);
  if (!f || !*f) return std::nullopt;
  return loc;
}

// Input for one moveStock call; location, binding and sku only refer to the caller's data, which
// must outlive it. The signs follow the shelf: negative takes units out, positive puts them back.
// Going from 3 applied to a quantity of 5 makes sale_diff -2; going from 0 to 1 restocked makes
// restock_diff 1.
struct lineMove {
  std::string_view location;
  const lineBinding* binding;
  std::string_view sku;
  int64_t sale_diff = 0;     // stored qty_applied minus the line's Qty
  int64_t restock_diff = 0;  // the line's restocked quantity minus restocked_applied
};

// The movements of one line: the sale difference first, then the restock.
// Answers the balance after them when a movement took stock out and left it
// below zero.
Result<std::optional<double>> moveStock(const Context& ctx, db::Querier& q, const ChannelOrderInput& in,
                                        const lineMove& m, ChannelOrderResult& out) {
  const lineBinding& b = *m.binding;
  // With nothing to move the balance is not read either, so a revision that changes only a price
  // reports no negative stock.
  if (!b.tracked || (m.sale_diff == 0 && m.restock_diff == 0)) return std::optional<double>();
  stock::StockRepo stock;
  const std::string reason = "channel order " + in.OrderNumber;
  // The differences stay separate movements instead of being summed: -3 and 1 are recorded as 3
  // units out and 1 unit back, not as 2 out.
  for (int64_t diff : {m.sale_diff, m.restock_diff}) {
    if (diff == 0) continue;
    stock::StockMovementInput mv;
    // A movement names exactly one of the two.
    if (b.variant_id.empty()) {
      mv.ItemID = b.item_id;
    } else {
      mv.VariantID = b.variant_id;
    }
    mv.LocationID = std::string(m.location);
    // The sign decides, not which difference it came from. A quantity lowered from 5 to 3 gives 2
    // and is a return; a restocked count lowered from 2 to 1 gives -1 and is a sale.
    mv.Type = diff < 0 ? "channel_sale" : "channel_return";
    // Exact: both sides stay within kMaxChannelQuantity.
    mv.Quantity = static_cast<double>(diff);
    mv.Reason = reason;
    mv.ActorID = in.ActorID;
    // If the second movement fails, the first is already written; the rollback around Apply's work
    // takes it back.
    if (auto id = stock.RecordStockMovement(ctx, q, mv); !id) return Fail(id.error());
    out.Moves.push_back(ChannelStockMove{b.item_id, b.variant_id, std::string(m.sku), std::string(m.location), diff,
                                         diff > 0});
  }
  // The key names either the item or the variant, the same choice as for the movements, so this is
  // the balance of the stock just moved, with both movements included.
  auto on_hand = stock.CurrentQty(ctx, q, stock::StockKey{std::string(m.location), b.variant_id.empty() ? b.item_id : std::string(), b.variant_id});
  if (!on_hand) return Fail(Wrap(on_hand.error(), "read on-hand"));
  const double qty = on_hand->value_or(0);
  // A return that leaves the shelf still short is not reported: -5 plus 2 is -3, but no units went
  // out. When a sale and a return come together, the sale is enough to report it.
  if (qty < 0 && (m.sale_diff < 0 || m.restock_diff < 0)) return std::optional<double>(qty);
  return std::optional<double>();
}

}  // namespace

Status allOrNothing(const Context& ctx, db::TxScope& tx, std::string_view name, const std::function<Status()>& fn) {
  // An own transaction needs no savepoint, because Apply returns before its Commit when fn fails.
  // name is used for the savepoint alone.
  return tx.Own() ? fn() : db::WithSavepoint(ctx, tx, name, fn);
}

// nullopt is not rank 0: it says the status is no fulfilment step, as for "cancelled", and
// nextChannelStatus treats such a status apart. The numbers are stored in fulfilment_rank, so
// renumbering them would change the meaning of rows already written.
std::optional<int64_t> ChannelFulfilmentRank(std::string_view status) {
  if (status == "new") return 0;
  if (status == "accepted") return 1;
  if (status == "picked") return 2;
  if (status == "packed") return 3;
  if (status == "shipped") return 4;
  return std::nullopt;
}

// Traced: "packed" with rank 3 stays {packed, 3} when "picked" arrives. "partially_refunded" then
// gives {partially_refunded, 3}; after that another "packed" changes nothing, while "shipped"
// gives {shipped, 4}.
channelStatus nextChannelStatus(std::string_view stored, std::string_view incoming, int64_t stored_rank) {
  const std::optional<int64_t> stored_fr = ChannelFulfilmentRank(stored);
  const std::optional<int64_t> incoming_fr = ChannelFulfilmentRank(incoming);
  // The furthest step known. The stored rank remembers it where the status no longer shows it, as
  // under a partial refund; a status that is itself a higher step than the stored rank counts
  // instead.
  const int64_t reached = std::max(stored_rank, stored_fr.value_or(stored_rank));
  if (stored == kStatusCancelled || stored == kStatusRefunded) return {std::string(stored), reached};
  if (stored == kStatusPartiallyRefunded) {
    // Needed besides the rank test below: with a reached rank of 0, "accepted" has rank 1 and
    // would otherwise replace the partial refund.
    if (incoming == "new" || incoming == "accepted") return {std::string(stored), reached};
    // A status outside fulfilment, such as "refunded" or "cancelled", does replace a partial
    // refund; the rank stays as it was.
    if (!incoming_fr) return {std::string(incoming), reached};
    if (*incoming_fr > reached) return {std::string(incoming), *incoming_fr};
    return {std::string(stored), reached};
  }
  // Only two fulfilment steps can be compared. "shipped" followed by "cancelled" goes on to the
  // last line and gives {cancelled, 4}.
  if (stored_fr && incoming_fr && *incoming_fr < *stored_fr) return {std::string(stored), reached};
  return {std::string(incoming), std::max(reached, incoming_fr.value_or(reached))};
}

// Works on the lines held in Lines. An order from List has its LineCount but no lines, so it gives
// 0 here, as it does in ItemsSubtotal.
Result<int64_t> ChannelOrder::LineDiscountTotal() const {
  int64_t sum = 0;
  for (const ChannelOrderLine& l : Lines) {
    if (__builtin_add_overflow(sum, l.Discount, &sum)) {
      return Fail(Error("channel order: line discount total out of range"));
    }
  }
  return sum;
}

Result<int64_t> ChannelOrder::ItemsSubtotal() const {
  int64_t sum = 0;
  for (const ChannelOrderLine& l : Lines) {
    int64_t amount = 0;
    // Each amount may fit while the sum does not, so both steps are checked. 3 units at 250 and 2
    // at 100 give 950; discounts and refunds are not taken off.
    if (__builtin_mul_overflow(l.UnitPrice, l.Qty, &amount) || __builtin_add_overflow(sum, amount, &sum)) {
      return Fail(Error("channel order: items subtotal out of range"));
    }
  }
  return sum;
}

namespace {

// id is set in both cases, so Apply can answer the order id for a duplicate too.
struct orderWrite {
  std::string id;
  bool duplicate = false;  // the stored revision is the same or newer
};

// The order row of a revision: inserted for a new order, updated for a newer
// revision, left alone for an older one.
Result<orderWrite> writeOrder(const Context& ctx, db::Querier& q, const ChannelOrderInput& in,
                              const std::string& now) {
  // A missing status counts as "new". On an update it passes through nextChannelStatus like any
  // other, so it does not pull back an order that is already packed.
  const std::string status = in.Status.empty() ? std::string(kStatusNew) : in.Status;
  std::string id;
  int64_t revision = 0;
  // Connection and external id together identify an order; the same external id on another
  // connection is a different order.
  auto found = scanFirst(q.QueryRow(ctx,
                                    "SELECT id, revision FROM channel_orders "
                                    "WHERE connection_id = ? AND external_order_id = ?",
                                    in.ConnectionID, in.ExternalOrderID),
                         id, revision);
  if (!found) return Fail(Wrap(found.error(), "look up channel order"));
  if (*found) {
    // The same revision delivered twice must not move stock twice. With 4 stored, 3 and 4 stop
    // here and 5 goes on.
    if (revision >= in.Revision) return orderWrite{std::move(id), true};
    std::string stored_status;
    int64_t stored_rank = 0;
    if (auto st = q.QueryRow(ctx, "SELECT status, fulfilment_rank FROM channel_orders WHERE id = ?", id)
                      .Scan(stored_status, stored_rank);
        !st) {
      return Fail(Wrap(st.error(), "read channel order status"));
    }
    const channelStatus next = nextChannelStatus(stored_status, status, stored_rank);
    // placed_at, currency, plugin_key and created_at are left out and keep the values of the first
    // insert. Status and rank come from next, not straight from the input.
    auto r = q.Exec(ctx,
                    "UPDATE channel_orders SET external_version = ?, revision = ?, last_directive_id = ?, "
                    "order_number = ?, status = ?, payment_state = ?, shipping_minor = ?, shipping_tax_bp = ?, "
                    "shipping_tax_included = ?, order_discount_minor = ?, tax_added_minor = ?, "
                    "refund_total_minor = ?, total_minor = ?, customer_country = ?, currency_mismatch = ?, "
                    "total_mismatch = ?, fulfilment_rank = ?, updated_at = ? WHERE id = ?",
                    in.ExternalVersion, in.Revision, in.DirectiveID, in.OrderNumber, next.status, in.PaymentState,
                    in.Shipping, in.ShippingTaxBP, in.ShippingTaxIncluded, in.OrderDiscount, in.TaxAdded,
                    in.RefundTotal, in.Total, in.CustomerCountry, in.CurrencyMismatch, in.TotalMismatch, next.rank,
                    now, id);
    if (!r) return Fail(Wrap(r.error(), "update channel order"));
    return orderWrite{std::move(id), false};
  }
  auto new_id = db::NewUUID();
  if (!new_id) return Fail(Wrap(new_id.error(), "insert channel order"));
  // The first revision to arrive takes its status as given, having no earlier one to be weighed
  // against; a status outside fulfilment starts at rank 0. now fills both timestamps, so they are
  // equal until a newer revision is applied.
  auto r = q.Exec(ctx,
                  "INSERT INTO channel_orders (id, connection_id, plugin_key, external_order_id, external_version, "
                  "revision, last_directive_id, order_number, placed_at, currency, status, payment_state, "
                  "shipping_minor, shipping_tax_bp, shipping_tax_included, order_discount_minor, tax_added_minor, "
                  "refund_total_minor, total_minor, customer_country, currency_mismatch, total_mismatch, "
                  "fulfilment_rank, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  *new_id, in.ConnectionID, in.PluginKey, in.ExternalOrderID, in.ExternalVersion, in.Revision,
                  in.DirectiveID, in.OrderNumber, in.PlacedAt, in.Currency, status, in.PaymentState, in.Shipping,
                  in.ShippingTaxBP, in.ShippingTaxIncluded, in.OrderDiscount, in.TaxAdded, in.RefundTotal, in.Total,
                  in.CustomerCountry, in.CurrencyMismatch, in.TotalMismatch,
                  ChannelFulfilmentRank(status).value_or(0), now, now);
  if (!r) return Fail(Wrap(r.error(), "insert channel order"));
  return orderWrite{std::move(*new_id), false};
}

// What is stored of a line: the binding and counters Apply works from, and
// the columns a revision overwrites, so that a line the revision leaves as
// it was costs no write.
struct storedChannelLine {
  // An empty id stands for NULL in the database. The applied counters differ from qty and
  // restocked while a line has not matched: quantity 4 is then stored with qtyApplied 0.
  std::string rowID, itemID, variantID, locationID;
  int64_t qtyApplied = 0, restockedApplied = 0;
  std::string sku, name;
  int64_t qty = 0, unitPrice = 0, taxBP = 0, discount = 0, refunded = 0, restocked = 0;
  bool taxIncluded = false, unmatched = false;
};

using storedLines = std::map<std::string, storedChannelLine, std::less<>>;

// The order's stored lines by line id, in one read.
Result<storedLines> readStoredLines(const Context& ctx, db::Querier& q, std::string_view order_id) {
  // COALESCE turns a NULL id into an empty string. The columns must keep the order of the Scan
  // below.
  auto rows = q.Query(ctx,
                      "SELECT line_id, id, COALESCE(item_id, ''), COALESCE(variant_id, ''), "
                      "COALESCE(location_id, ''), qty_applied, restocked_applied, sku, name, qty, unit_price_minor, "
                      "tax_bp, discount_line_minor, refunded_quantity, restocked_quantity, tax_included, unmatched "
                      "FROM channel_order_lines WHERE order_id = ?",
                      order_id);
  if (!rows) return Fail(Wrap(rows.error(), "look up channel order line"));
  storedLines out;
  while (rows->Next()) {
    std::string line_id;
    storedChannelLine s;
    if (auto st = rows->Scan(line_id, s.rowID, s.itemID, s.variantID, s.locationID, s.qtyApplied, s.restockedApplied,
                             s.sku, s.name, s.qty, s.unitPrice, s.taxBP, s.discount, s.refunded, s.restocked,
                             s.taxIncluded, s.unmatched);
        !st) {
      return Fail(Wrap(st.error(), "look up channel order line"));
    }
    out.emplace(std::move(line_id), std::move(s));
  }
  // Next also ends the loop when reading fails. Without this check a broken-off read would look
  // like an order with fewer lines, and the others would be inserted and moved as new.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "look up channel order line"));
  return out;
}

// stock_untracked of the items the stored lines stay bound to (their stock
// has moved), in one read per 500 items; an item no longer there is absent.
Result<std::map<std::string, bool, std::less<>>> readBoundItems(const Context& ctx, db::Querier& q,
                                                                const storedLines& stored) {
  std::vector<std::string> ids;
  for (const auto& [line_id, s] : stored) {
    // The same condition as in bindLine. If the two differed, bindLine could miss an item that
    // exists and treat its line as unmatched.
    if (s.qtyApplied > 0 && !s.itemID.empty()) ids.push_back(s.itemID);
  }
  // unique drops only neighbouring repeats, hence the sort. Several lines may be bound to one
  // item.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string, bool, std::less<>> out;
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    auto rows = q.Query(ctx, fmt::format("SELECT id, stock_untracked FROM items WHERE id IN ({})", p.text), p.args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string id;
      bool untracked = false;
      if (auto s = rows->Scan(id, untracked); !s) return Fail(s.error());
      out.emplace(std::move(id), untracked);
    }
    return rows->Err();
  });
  if (!st) return Fail(Wrap(st.error(), "read stored channel line item"));
  return out;
}

// A line keeps the item and variant its stock first moved for: a later
// revision that would match otherwise (a SKU moved to another item) must not
// send its returns to another item's shelf.
Result<lineBinding> bindLine(const Context& ctx, db::Querier& q, const ChannelOrderLineInput& l,
                             const storedChannelLine* stored, const std::map<std::string, bool, std::less<>>& bound) {
  // A quantity is at least 1, so a line that has matched once keeps qtyApplied above zero and is
  // not looked up again. New lines and those that have not matched yet are looked up with each
  // revision.
  if (stored == nullptr || stored->qtyApplied <= 0 || stored->itemID.empty()) return matchLine(ctx, q, l);
  lineBinding b{.item_id = stored->itemID, .variant_id = stored->variantID};
  // An item that is gone leaves matched false: the line keeps its ids but is reported as
  // unmatched, moves no stock and leaves its counters alone.
  if (auto it = bound.find(stored->itemID); it != bound.end()) {
    b.matched = true;
    b.tracked = !it->second;
  }
  return b;
}

// Lives for one Apply call. Both maps are filled from the database before the first line, and
// remember updates them after each line written.
struct applyState {
  storedLines stored;
  std::map<std::string, bool, std::less<>> bound_items;
};

// The line as written, for a later line of the same revision with the same
// line id, which then updates it as a later revision would.
void remember(applyState& state, const ChannelOrderLineInput& l, const lineBinding& b, storedChannelLine row) {
  // row arrives with its ids, location and counters set; the columns taken from the input are
  // added here. One left out would make the comparison in applyLine wrong for a repeated line.
  row.sku = l.SKU;
  row.name = l.Name;
  row.qty = l.Qty;
  row.unitPrice = l.UnitPrice;
  row.taxBP = l.TaxBP;
  row.taxIncluded = l.TaxIncluded;
  row.discount = l.Discount;
  row.refunded = l.RefundedQuantity;
  row.restocked = l.RestockedQuantity;
  row.unmatched = !b.matched;
  // bound_items holds stock_untracked, the opposite of tracked, hence the negation. Without this
  // entry a repeated line would find its item absent and count as unmatched.
  if (b.matched) state.bound_items.insert_or_assign(b.item_id, !b.tracked);
  state.stored.insert_or_assign(l.LineID, std::move(row));
}

// Traced for a tracked item: a new line with quantity 3 moves -3 and stores qty_applied 3. The
// next revision, with 1 unit refunded and restocked, has differences 0 and 1, so it moves 1 back
// and stores restocked_applied 1. If one revision repeats a new line id with quantities 2 and 3,
// the movements are -2 and -1.
Status applyLine(const Context& ctx, db::Querier& q, const ChannelOrderInput& in, const std::string& order_id,
                 applyState& state, const ChannelOrderLineInput& l, ChannelOrderResult& out) {
  const storedChannelLine* stored = nullptr;
  // stored points into the map, and its content stays as read until remember replaces it at the
  // end.
  if (auto it = state.stored.find(l.LineID); it != state.stored.end()) stored = &it->second;
  auto bound = bindLine(ctx, q, l, stored, state.bound_items);
  if (!bound) return Fail(bound.error());
  const lineBinding& b = *bound;
  // The line is reported but still written below, so a later revision can match it.
  if (!b.matched) out.Unmatched.push_back(l.LineID);

  const bool had_location = stored != nullptr && !stored->locationID.empty();
  std::string location;
  if (had_location) {
    location = stored->locationID;
  } else {
    // The input's location is the fallback, for an unmatched line and for an item with no
    // inventory row at an active location.
    location = in.LocationID;
    if (b.matched) {
      if (auto best = bestLocation(ctx, q, b.item_id, b.variant_id)) location = std::move(*best);
    }
  }

  // Zero for a new line, so its whole quantity moves. The same holds for a line that matches
  // later: 4 units stored as unmatched have qty_applied 0 and move -4 then.
  int64_t qty_applied = stored ? stored->qtyApplied : 0;
  int64_t restocked_applied = stored ? stored->restockedApplied : 0;
  if (b.matched) {
    const lineMove m{location, &b, l.SKU, qty_applied - l.Qty, l.RestockedQuantity - restocked_applied};
    auto negative = moveStock(ctx, q, in, m, out);
    if (!negative) return Fail(negative.error());
    // Stock below zero is reported to the caller and does not stop the revision.
    if (*negative) out.NegativeStock.push_back(ChannelNegativeStock{l.LineID, l.SKU, l.Name, b.item_id, **negative});
    // Counted whether or not stock is tracked: switching tracking on later
    // moves only what changes after it.
    qty_applied = l.Qty;
    restocked_applied = l.RestockedQuantity;
  }

  // An unmatched or untracked line stores no new location, since nothing left a shelf; one is
  // picked afresh when stock does move. A location stored earlier stays even after tracking is
  // switched off.
  const bool keep_location = had_location || (b.matched && b.tracked);
  if (stored == nullptr) {
    const std::optional<std::string_view> location_col =
        keep_location ? std::optional<std::string_view>(location) : std::nullopt;
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "insert channel order line"));
    auto r = q.Exec(ctx,
                    "INSERT INTO channel_order_lines (id, order_id, line_id, item_id, variant_id, location_id, sku, "
                    "name, qty, unit_price_minor, tax_bp, tax_included, discount_line_minor, refunded_quantity, "
                    "restocked_quantity, unmatched, qty_applied, restocked_applied) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    *id, order_id, l.LineID, db::NullIfEmpty(b.item_id), db::NullIfEmpty(b.variant_id), location_col,
                    l.SKU, l.Name, l.Qty, l.UnitPrice, l.TaxBP, l.TaxIncluded, l.Discount, l.RefundedQuantity,
                    l.RestockedQuantity, !b.matched, qty_applied, restocked_applied);
    if (!r) return Fail(Wrap(r.error(), "insert channel order line"));
    // Without this, a second line with the same id in this revision would be inserted again and
    // move its full quantity once more.
    remember(state, l, b,
             storedChannelLine{.rowID = std::move(*id),
                               .itemID = b.item_id,
                               .variantID = b.variant_id,
                               .locationID = keep_location ? location : std::string(),
                               .qtyApplied = qty_applied,
                               .restockedApplied = restocked_applied});
    return Ok();
  }
  // A stored location is never replaced: returns go back to the shelf the
  // units left, even once that location is retired. Empty ids keep the
  // stored ones.
  const std::string& item_id = b.item_id.empty() ? stored->itemID : b.item_id;
  // A line that finds nothing this time keeps the ids an earlier revision gave it, while its
  // unmatched flag is still set.
  const std::string& variant_id = b.variant_id.empty() ? stored->variantID : b.variant_id;
  // A line without a stored location gets the one just used once it is matched and tracked; until
  // then it stays empty.
  const std::string& location_id = had_location ? stored->locationID : (keep_location ? location : stored->locationID);
  // Compares each column the UPDATE below writes. A new column belongs in both places, or a change
  // to it alone would not be saved.
  const bool unchanged = item_id == stored->itemID && variant_id == stored->variantID &&
                         location_id == stored->locationID && l.SKU == stored->sku && l.Name == stored->name &&
                         l.Qty == stored->qty && l.UnitPrice == stored->unitPrice && l.TaxBP == stored->taxBP &&
                         l.TaxIncluded == stored->taxIncluded && l.Discount == stored->discount &&
                         l.RefundedQuantity == stored->refunded && l.RestockedQuantity == stored->restocked &&
                         !b.matched == stored->unmatched && qty_applied == stored->qtyApplied &&
                         restocked_applied == stored->restockedApplied;
  // state needs no update either, as its entry already holds these values.
  if (unchanged) return Ok();
  auto r = q.Exec(ctx,
                  "UPDATE channel_order_lines SET item_id = ?, variant_id = ?, location_id = ?, sku = ?, name = ?, "
                  "qty = ?, unit_price_minor = ?, tax_bp = ?, tax_included = ?, discount_line_minor = ?, "
                  "refunded_quantity = ?, restocked_quantity = ?, unmatched = ?, qty_applied = ?, "
                  "restocked_applied = ? WHERE id = ?",
                  db::NullIfEmpty(item_id), db::NullIfEmpty(variant_id), db::NullIfEmpty(location_id), l.SKU, l.Name,
                  l.Qty, l.UnitPrice, l.TaxBP, l.TaxIncluded, l.Discount, l.RefundedQuantity, l.RestockedQuantity,
                  !b.matched, qty_applied, restocked_applied, stored->rowID);
  if (!r) return Fail(Wrap(r.error(), "update channel order line"));
  // The ids may refer to the very map entry that remember overwrites, so the new row is first
  // built from copies.
  remember(state, l, b,
           storedChannelLine{.rowID = stored->rowID,
                             .itemID = item_id,
                             .variantID = variant_id,
                             .locationID = location_id,
                             .qtyApplied = qty_applied,
                             .restockedApplied = restocked_applied});
  return Ok();
}

// The order's columns as List and Get read them (scanChannelOrder).
constexpr std::string_view kOrderSelect =
    "SELECT o.id, o.connection_id, o.plugin_key, o.external_order_id, o.external_version, o.revision, "
    "o.order_number, o.placed_at, o.currency, o.status, o.payment_state, o.shipping_minor, "
    "o.order_discount_minor, o.tax_added_minor, o.refund_total_minor, o.total_minor, o.customer_country, "
    "o.currency_mismatch, o.total_mismatch, o.created_at, "
    "(SELECT COUNT(*) FROM channel_order_lines l WHERE l.order_id = o.id), o.fulfilment_rank, "
    "COALESCE((SELECT a.action FROM channel_order_actions a WHERE a.order_id = o.id AND a.state = 'pending' "
    "ORDER BY a.seq DESC LIMIT 1), ''), "
    "EXISTS (SELECT 1 FROM channel_order_actions a WHERE a.order_id = o.id AND a.state = 'refused') "
    "FROM channel_orders o ";

// Reads by position, so a column added to kOrderSelect needs its place here. PendingAction is the
// pending action with the highest seq, or empty; RefusedAction is set when the order has a refused
// action, even beside a pending one.
Status scanChannelOrder(db::Rows& rows, ChannelOrder& o) {
  return rows.Scan(o.ID, o.ConnectionID, o.PluginKey, o.ExternalOrderID, o.ExternalVersion, o.Revision,
                   o.OrderNumber, o.PlacedAt, o.Currency, o.Status, o.PaymentState, o.Shipping, o.OrderDiscount,
                   o.TaxAdded, o.RefundTotal, o.Total, o.CustomerCountry, o.CurrencyMismatch, o.TotalMismatch,
                   o.CreatedAt, o.LineCount, o.FulfilmentRank, o.PendingAction, o.RefusedAction);
}

}  // namespace

// A failure gives no partial result: out, with the movements gathered so far, is dropped along
// with the rows.
Result<ChannelOrderResult> ChannelOrdersRepo::Apply(const Context& ctx, db::Querier& q,
                                                    const ChannelOrderInput& in) const {
  if (auto st = validateChannelOrder(in); !st) return Fail(st.error());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  const std::string now = FormatRFC3339UTC(clock::Now());
  ChannelOrderResult out;
  auto work = [&]() -> Status {
    auto order = writeOrder(ctx, *tx, in, now);
    if (!order) return Fail(order.error());
    out.OrderID = std::move(order->id);
    if (order->duplicate) {
      // A redelivered revision is a success with the order id and no movements, and the lines are
      // not even read.
      out.Duplicate = true;
      return Ok();
    }
    applyState state;
    // Comes after writeOrder, which supplies the order id; a new order has no lines yet.
    // readBoundItems in turn works from the lines read here.
    auto stored = readStoredLines(ctx, *tx, out.OrderID);
    if (!stored) return Fail(stored.error());
    state.stored = std::move(*stored);
    auto bound = readBoundItems(ctx, *tx, state.stored);
    if (!bound) return Fail(bound.error());
    state.bound_items = std::move(*bound);
    // Stored lines that the revision does not name are not visited, so their rows, counters and
    // stock stay as they are.
    for (const ChannelOrderLineInput& l : in.Lines) {
      if (auto st = applyLine(ctx, *tx, in, out.OrderID, state, l, out); !st) return st;
    }
    return Ok();
  };
  if (auto st = allOrNothing(ctx, *tx, "apply_channel_order", work); !st) return Fail(st.error());
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit channel order"));
  return out;
}

Result<std::vector<ChannelOrder>> ChannelOrdersRepo::List(const Context& ctx, db::Querier& q, int limit) const {
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  // Orders placed at the same time are sorted by when they were first stored, newest first. Lines
  // stays empty in the answer; only LineCount is filled.
  auto rows = q.Query(ctx, std::string(kOrderSelect) + "ORDER BY o.placed_at DESC, o.created_at DESC LIMIT ?", limit);
  if (!rows) return Fail(Wrap(rows.error(), "list channel orders"));
  std::vector<ChannelOrder> out;
  while (rows->Next()) {
    ChannelOrder o;
    if (auto st = scanChannelOrder(*rows, o); !st) return Fail(Wrap(st.error(), "list channel orders"));
    out.push_back(std::move(o));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list channel orders"));
  return out;
}

Result<std::optional<ChannelOrder>> ChannelOrdersRepo::Get(const Context& ctx, db::Querier& q,
                                                           std::string_view id) const {
  // One read state for the order and its lines: a revision applied in
  // between must not pair new lines with the old order.
  auto tx = db::TxScope::BeginRead(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "get channel order"));
  ChannelOrder o;
  {
    // The enclosing block ends this cursor before the lines are read in the same transaction.
    auto rows = tx->Query(ctx, std::string(kOrderSelect) + "WHERE o.id = ?", id);
    if (!rows) return Fail(Wrap(rows.error(), "get channel order"));
    // Next answers false both for no row and for a failed read. Err tells them apart, so a failure
    // is not taken for an unknown id, which gives an empty optional.
    if (!rows->Next()) {
      if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "get channel order"));
      return std::optional<ChannelOrder>();
    }
    if (auto st = scanChannelOrder(*rows, o); !st) return Fail(Wrap(st.error(), "get channel order"));
  }
  // Updating a line leaves its rowid alone, so a revised line keeps its place in the list. Missing
  // ids come back as empty strings.
  auto rows = tx->Query(ctx,
                        "SELECT line_id, COALESCE(item_id, ''), COALESCE(variant_id, ''), sku, name, qty, "
                        "unit_price_minor, tax_bp, tax_included, discount_line_minor, refunded_quantity, "
                        "restocked_quantity, unmatched FROM channel_order_lines WHERE order_id = ? ORDER BY rowid",
                        id);
  if (!rows) return Fail(Wrap(rows.error(), "channel order lines"));
  while (rows->Next()) {
    ChannelOrderLine l;
    if (auto st = rows->Scan(l.LineID, l.ItemID, l.VariantID, l.SKU, l.Name, l.Qty, l.UnitPrice, l.TaxBP,
                             l.TaxIncluded, l.Discount, l.RefundedQuantity, l.RestockedQuantity, l.Unmatched);
        !st) {
      return Fail(Wrap(st.error(), "channel order lines"));
    }
    // These rows come from the same read state as LineCount, so the count agrees with the size of
    // Lines.
    o.Lines.push_back(std::move(l));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "channel order lines"));
  return std::optional<ChannelOrder>(std::move(o));
}

}  // namespace cv::channelorders
