/*
 * Builds the JSON payloads of the sale and stock events, publishes them on the payment bus, and
 * records baskets that were cleared. A sale goes by id: publishSaleCompleted reads the stored sale
 * back and hands it to saleCompletedEventFor. Stock goes from the sale input instead:
 * stockAdjustedForSale turns its lines into events, and publishStockAdjusted sends them one by
 * one. What Publish returns is dropped, so the caller gets no sign of a failed event.
 */
#include "internal/pages/sale_events.h"

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/jsonnum/json_number.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/pos_stores.h"
#include "internal/pos/hold.h"
#include "internal/pos/sales.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/till_register.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

using ojson = nlohmann::ordered_json;

// Leaves the key out altogether when the value is empty, so a reader must treat these keys as
// optional. Keys assigned directly are present even when their value is "".
void putIf(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string saleCompletedEventFor(const sales::SaleDetail& s) {
  // An ordered_json writes its keys in the order they are first assigned, so moving a line here
  // changes the text of the payload.
  ojson j;
  j["sale_id"] = s.ID;
  j["receipt_no"] = s.ReceiptNo;
  j["sale_type"] = s.SaleType;
  putIf(j, "order_type", s.OrderType);
  j["currency"] = s.Currency;
  j["subtotal_cents"] = s.Subtotal;
  j["discount_cents"] = s.DiscountTotal;
  j["tax_cents"] = s.TaxTotal;
  j["total_cents"] = s.Total;
  j["customer_id"] = "";
  j["register_id"] = "";
  j["cashier_id"] = s.CashierID;
  // With several payments this names only the first: cash then card gives "cash", and the split is
  // found in the payments array. A sale without payments gives "" and an empty array.
  j["payment_method"] = s.Payments.empty() ? std::string() : s.Payments.front().Method;
  ojson payments = ojson::array();
  for (const auto& p : s.Payments) {
    ojson o;
    o["method"] = p.Method;
    o["amount_cents"] = p.Amount;
    o["reference"] = p.Reference;
    putIf(o, "masked_pan", p.MaskedPAN);
    putIf(o, "auth_code", p.AuthCode);
    putIf(o, "terminal_id", p.TerminalID);
    putIf(o, "trace_id", p.TraceID);
    payments.push_back(std::move(o));
  }
  j["payments"] = std::move(payments);
  ojson lines = ojson::array();
  for (const auto& l : s.Lines) {
    ojson o;
    o["item_id"] = l.ItemID;
    o["variant_id"] = l.VariantID;
    o["sku"] = l.SKU;
    o["name"] = l.Name;
    o["quantity"] = jsonnum::ShortestNumber(l.Qty);
    o["unit_price_cents"] = l.UnitPrice;
    o["discount_cents"] = l.LineDiscount;
    o["tax_rate_bp"] = l.TaxRateBP;
    o["tax_cents"] = l.TaxAmount;
    o["total_cents"] = l.LineTotal;
    putIf(o, "order_type", l.OrderType);
    lines.push_back(std::move(o));
  }
  j["line_items"] = std::move(lines);
  // The stamp is the clock when the payload is built, not a time read from the sale, so building
  // the same sale twice gives two stamps.
  j["completed_at"] = FormatRFC3339UTC(clock::Now());
  return j.dump();
}

std::string stockAdjustedJSON(const StockAdjustedEvent& e) {
  ojson j;
  j["item_id"] = e.ItemID;
  j["variant_id"] = e.VariantID;
  j["sku"] = e.SKU;
  j["delta_qty"] = jsonnum::ShortestNumber(e.DeltaQty);
  // Zero counts as not given, and the key is then absent.
  if (e.NewQty != 0) j["new_qty"] = jsonnum::ShortestNumber(e.NewQty);
  j["reason"] = e.Reason;
  j["location"] = e.Location;
  // A default-constructed AdjustedAt means the caller gave no time, so the current clock stands
  // in.
  j["adjusted_at"] = FormatRFC3339UTC(e.AdjustedAt == Time{} ? clock::Now() : e.AdjustedAt);
  return j.dump();
}

// The sale must already be stored under sale_id, since the payload comes from that row. No bus, no
// database, a failed read and an unknown id all end silently without an event.
void publishSaleCompleted(const Context& ctx, const Deps& deps, std::string_view sale_id) {
  if (!deps.PaymentBus || !deps.Db) return;
  auto sale = sales::SaleDetailRepo().GetSaleDetailByID(ctx, *deps.Db, sale_id);
  if (!sale || !*sale) return;
  (void)deps.PaymentBus->Publish(ctx, "sale.completed", saleCompletedEventFor(**sale));
}

void publishStockAdjusted(const Context& ctx, const Deps& deps, const StockAdjustedEvent& e) {
  if (e.DeltaQty == 0 || !deps.PaymentBus) return;
  (void)deps.PaymentBus->Publish(ctx, "stock.adjusted", stockAdjustedJSON(e));
}

void publishStockAdjustedForSale(const Context& ctx, const Deps& deps, const pos::SaleInput& in) {
  for (const auto& e : stockAdjustedForSale(in)) publishStockAdjusted(ctx, deps, e);
}

// Gives one event per line and does not merge them: two lines of the same item give two events.
// Selling 3 gives a delta of -3 with reason "sale"; a return of 3 gives +3 with reason "refund".
std::vector<StockAdjustedEvent> stockAdjustedForSale(const pos::SaleInput& in) {
  const bool is_return = in.SaleType == "return";
  // An empty sale type counts as a plain sale.
  const bool leaves_shelf = in.SaleType == "sale" || in.SaleType.empty();
  std::vector<StockAdjustedEvent> out;
  for (const auto& l : in.Lines) {
    if (l.Qty == 0) continue;  // a change of nothing is not told
    out.push_back(StockAdjustedEvent{
        .ItemID = l.ItemID,
        .VariantID = l.VariantID,
        .SKU = l.SKU,
        .DeltaQty = leaves_shelf ? -l.Qty : l.Qty,
        .Reason = is_return ? "refund" : "sale",
        .Location = l.LocationID,
        .AdjustedAt = clock::Now(),
    });
  }
  return out;
}

std::string stockMovementReason(std::string_view kind) {
  if (kind == "adjust") return "adjustment";
  if (kind == "receive") return "received";
  return std::string(kind);
}

// Needs deps.Db to be set, as it is dereferenced without a test once the basket has a line.
// Entries of AddByHand count as lines too: 2 lines and 1 such entry are recorded as 3.
void recordClearedBasket(const Context&, const Deps& deps, const posStores& stores, http::Request& r,
                         const pos::BasketSnapshot& snap) {
  const int64_t lines = static_cast<int64_t>(snap.Lines.size() + snap.AddByHand.size());
  if (lines == 0) return;
  // The record outlives a client that hung up.
  Context detached;
  // Stays empty when neither the till's own register nor the fallback can be had; the record is
  // written all the same.
  std::string register_id;
  if (auto id = pos::ResolveTillRegisterID(detached, *deps.Db, stores.Settings)) {
    register_id = *id;
  } else if (auto fallback = tills::RegistersRepo().EnsureRegister(detached, *deps.Db)) {
    register_id = *fallback;
  }
  std::string actor;
  if (auto u = auth::FromContext(r)) actor = u->ID;
  auto st = stores.Reports.InsertClearedBasket(detached, *deps.Db,
                                               reports::ClearedBasket{
                                                   .RegisterID = register_id,
                                                   .ActorID = actor,
                                                   .LineCount = lines,
                                                   .Total = snap.Total,
                                               });
  if (!st) logging::L().Errorf("new sale: record cleared basket: {}", st.error());
}

}  // namespace cv::pages
