/*
 * Turns the event structs into JSON text, one encoder per event, and strips card data from a sale
 * that is already encoded. The encoders fill an ordered_json, so keys come out in the order of the
 * assignments and moving a line changes the text. Quantities go through jsonnum and Time values
 * through PayloadTime, while the drawer and shift payloads carry their times as ready-made
 * strings. RedactSaleCompleted works on the text, not the struct, so its key list has to match the
 * optional card keys that paymentJSON writes.
 */
#include "internal/eventbus/payloads.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/jsonnum/json_number.h"

namespace cv::eventbus {

namespace {

using ojson = nlohmann::ordered_json;

// An empty value leaves the key out altogether, unlike a plain assignment such as "reference",
// which then shows as "".
void putIfSet(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

ojson paymentJSON(const SalePayment& p) {
  ojson o;
  o["method"] = p.Method;
  o["amount_cents"] = p.AmountCents;
  o["reference"] = p.Reference;
  putIfSet(o, "masked_pan", p.MaskedPAN);
  putIfSet(o, "auth_code", p.AuthCode);
  putIfSet(o, "terminal_id", p.TerminalID);
  putIfSet(o, "trace_id", p.TraceID);
  return o;
}

ojson lineJSON(const SaleLineItem& l) {
  ojson o;
  o["item_id"] = l.ItemID;
  o["variant_id"] = l.VariantID;
  o["sku"] = l.SKU;
  o["name"] = l.Name;
  o["quantity"] = jsonnum::ShortestNumber(l.Quantity);
  o["unit_price_cents"] = l.UnitPriceCents;
  o["discount_cents"] = l.DiscountCents;
  o["tax_rate_bp"] = l.TaxRateBP;
  o["tax_cents"] = l.TaxCents;
  o["total_cents"] = l.TotalCents;
  putIfSet(o, "order_type", l.OrderType);
  return o;
}

template <class T, class F>
ojson listJSON(const std::optional<std::vector<T>>& list, F each) {
  // Keeps absent apart from empty: nullopt is written as null, while an engaged vector without
  // elements gives [], because the array is created before the loop.
  if (!list) return nullptr;
  ojson a = ojson::array();
  for (const auto& x : *list) a.push_back(each(x));
  return a;
}

}  // namespace

std::string PayloadTime(Time t) { return FormatRFC3339Nano(t, 0); }

std::string EncodeSaleCompleted(const SaleCompletedEvent& e) {
  ojson o;
  o["sale_id"] = e.SaleID;
  o["receipt_no"] = e.ReceiptNo;
  o["sale_type"] = e.SaleType;
  putIfSet(o, "order_type", e.OrderType);
  o["currency"] = e.Currency;
  o["subtotal_cents"] = e.SubtotalCents;
  o["discount_cents"] = e.DiscountCents;
  o["tax_cents"] = e.TaxCents;
  o["total_cents"] = e.TotalCents;
  o["customer_id"] = e.CustomerID;
  o["register_id"] = e.RegisterID;
  o["cashier_id"] = e.CashierID;
  o["payment_method"] = e.PaymentMethod;
  o["payments"] = listJSON(e.Payments, paymentJSON);
  o["line_items"] = listJSON(e.LineItems, lineJSON);
  o["completed_at"] = PayloadTime(e.CompletedAt);
  return o.dump();
}

std::string EncodeStockAdjusted(const StockAdjustedEvent& e) {
  ojson o;
  o["item_id"] = e.ItemID;
  o["variant_id"] = e.VariantID;
  o["sku"] = e.SKU;
  o["delta_qty"] = jsonnum::ShortestNumber(e.DeltaQty);
  if (e.NewQty != 0) o["new_qty"] = jsonnum::ShortestNumber(e.NewQty);
  o["reason"] = e.Reason;
  o["location"] = e.Location;
  o["adjusted_at"] = PayloadTime(e.AdjustedAt);
  return o.dump();
}

std::string EncodeTillDrawerNoSale(const TillDrawerNoSalePayload& p) {
  ojson o;
  o["no_sale_id"] = p.NoSaleID;
  o["register_id"] = p.RegisterID;
  o["till_id"] = p.TillID;
  o["actor_id"] = p.ActorID;
  o["approver_id"] = p.ApproverID;
  o["created_at"] = p.CreatedAt;
  return o.dump();
}

std::string EncodeShiftOpened(const ShiftOpenedPayload& p) {
  ojson o;
  o["shift_id"] = p.ShiftID;
  o["register_id"] = p.RegisterID;
  o["cashier_id"] = p.CashierID;
  o["currency"] = p.Currency;
  o["opening_cash"] = p.OpeningCash;
  o["opened_at"] = p.OpenedAt;
  return o.dump();
}

std::string EncodeShiftClosed(const ShiftClosedPayload& p) {
  ojson o;
  o["shift_id"] = p.ShiftID;
  o["register_id"] = p.RegisterID;
  o["cashier_id"] = p.CashierID;
  o["currency"] = p.Currency;
  o["opened_at"] = p.OpenedAt;
  o["closed_at"] = p.ClosedAt;
  o["opening_cash"] = p.OpeningCash;
  o["closing_cash"] = p.ClosingCash;
  o["expected_cash"] = p.ExpectedCash;
  o["variance"] = p.Variance;
  o["skim"] = p.Skim;
  o["new_float"] = p.NewFloat;
  return o.dump();
}

std::string EncodeCustomerErased(const std::string& customer_id) {
  ojson o;
  o["customer_id"] = customer_id;
  return o.dump();
}

std::optional<std::string> RedactSaleCompleted(const std::string& payload_json) {
  // With exceptions switched off, malformed text yields a discarded value; that is not an object,
  // so it ends in nullopt as well.
  auto doc = ojson::parse(payload_json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("payments");
  // A missing or null "payments" is accepted and the document is written out again; a string,
  // number or object there means this is no sale record.
  if (it != doc.end() && !it->is_null() && !it->is_array()) return std::nullopt;
  if (it != doc.end() && it->is_array()) {
    for (auto& p : *it) {
      // One entry that is not an object refuses the whole payload. The erasing is done on the
      // parsed copy, so the caller's text is untouched either way.
      if (!p.is_object()) return std::nullopt;
      // Erasing a key that is not there does nothing, so a cash payment passes with its members
      // and their order intact.
      for (const char* k : {"masked_pan", "auth_code", "terminal_id", "trace_id"}) p.erase(k);
    }
  }
  return doc.dump();
}

}  // namespace cv::eventbus
