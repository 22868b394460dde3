/*
 * Turns a stored sale and its input lines into event texts and hands them to the payment bus.
 * PublishSaleEventsIn sends "sale.completed" first and the stock events after it, passing each
 * text as a callback so that the work of building it can be skipped. The builders above and below
 * it can also be called alone. Publishing returns nothing to the caller: a refused event ends as a
 * warning in the log.
 */
#include "internal/pos/sale_events.h"

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/eventbus/payloads.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/sales.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pos {

// PaymentMethod names the first payment only and is empty when there is none; a sale paid in
// several parts is told in full by Payments.
std::string saleCompletedEventFor(const sales::SaleDetail& s) {
  eventbus::SaleCompletedEvent e{.SaleID = s.ID,
                                 .ReceiptNo = s.ReceiptNo,
                                 .SaleType = s.SaleType,
                                 .OrderType = s.OrderType,
                                 .Currency = s.Currency,
                                 .SubtotalCents = s.Subtotal,
                                 .DiscountCents = s.DiscountTotal,
                                 .TaxCents = s.TaxTotal,
                                 .TotalCents = s.Total,
                                 .CashierID = s.CashierID,
                                 .PaymentMethod = s.Payments.empty() ? std::string() : s.Payments.front().Method,
                                 .CompletedAt = clock::Now()};
  // Payments stays unset, rather than becoming an empty list, when the sale has none. LineItems
  // below follows the same rule.
  if (!s.Payments.empty()) {
    e.Payments.emplace();
    for (const auto& p : s.Payments) {
      e.Payments->push_back({.Method = p.Method,
                             .AmountCents = p.Amount,
                             .Reference = p.Reference,
                             .MaskedPAN = p.MaskedPAN,
                             .AuthCode = p.AuthCode,
                             .TerminalID = p.TerminalID,
                             .TraceID = p.TraceID});
    }
  }
  if (!s.Lines.empty()) {
    e.LineItems.emplace();
    for (const auto& l : s.Lines) {
      e.LineItems->push_back({.ItemID = l.ItemID,
                              .VariantID = l.VariantID,
                              .SKU = l.SKU,
                              .Name = l.Name,
                              .Quantity = l.Qty,
                              .UnitPriceCents = l.UnitPrice,
                              .DiscountCents = l.LineDiscount,
                              .TaxRateBP = l.TaxRateBP,
                              .TaxCents = l.TaxAmount,
                              .TotalCents = l.LineTotal,
                              .OrderType = l.OrderType});
    }
  }
  return eventbus::EncodeSaleCompleted(e);
}

std::string stockAdjustedJSON(const StockAdjustedEvent& e) {
  StockAdjustedEvent stamped = e;
  // A time the caller has set is kept; only an unset one is filled in, on the copy, as the event
  // passed in is const.
  if (stamped.AdjustedAt == Time{}) stamped.AdjustedAt = clock::Now();
  return eventbus::EncodeStockAdjusted(stamped);
}

void PublishSaleEventsIn(const Context& ctx, payments::PaymentBus& bus, db::Querier& q, const sales::SaleDetail& sale,
                         const SaleInput& in, payments::HeldDeliveries& held) {
  // Wraps the sale in a getter that cannot give nullptr, so both overloads publish through the
  // same code.
  PublishSaleEventsIn(ctx, bus, q, sale.ID, [&sale] { return &sale; }, in, held);
}

void PublishSaleEventsIn(const Context& ctx, payments::PaymentBus& bus, db::Querier& q, std::string_view sale_id,
                         const std::function<const sales::SaleDetail*()>& sale, const SaleInput& in,
                         payments::HeldDeliveries& held) {
  // Each event's text is made only when a subscriber is to hear it.
  auto publish = [&](std::string_view type, const std::function<std::string()>& payload) {
    // A refusal ends only this event: the next publish call still runs.
    if (auto st = bus.PublishRecordedInOnDemand(ctx, q, type, payload, &held); !st) {
      logging::L().Warnf("sale {}: event {} not published: {}", sale_id, type, st.error());
    }
  };
  publish("sale.completed", [&] {
    // The getter is called inside the payload callback, which puts off reading the stored sale
    // until the text is wanted.
    if (const sales::SaleDetail* s = sale()) return saleCompletedEventFor(*s);
    // Apart from the id this sale holds default values, so its amounts say nothing about the real
    // sale.
    sales::SaleDetail only;
    only.ID = std::string(sale_id);
    return saleCompletedEventFor(only);
  });
  // The callback refers to an event that lives in this loop's vector, so its text has to be made
  // before the loop ends. The events already carry their time, which stockAdjustedJSON keeps.
  for (const auto& e : stockAdjustedForSale(in)) publish("stock.adjusted", [&e] { return stockAdjustedJSON(e); });
}

std::vector<StockAdjustedEvent> stockAdjustedForSale(const pos::SaleInput& in) {
  const bool is_return = in.SaleType == "return";
  // An empty type counts as a sale. A line of quantity 3 gives a change of -3 with reason "sale",
  // while in a return it gives 3 with reason "refund".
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

// Two kinds are reworded; any other, an empty one included, comes back unchanged.
std::string stockMovementReason(std::string_view kind) {
  if (kind == "adjust") return "adjustment";
  if (kind == "receive") return "received";
  return std::string(kind);
}

}  // namespace cv::pos
