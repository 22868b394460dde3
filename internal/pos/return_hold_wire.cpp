/*
 * Turns a return into JSON text for another till, and such text back into a return. Reading goes
 * through a small reader that hands back a value for each key and remembers the first key that
 * broke a rule, so an object is read through and then refused by that key's name. The keys are
 * spelled out once in the writer and once in the parser, and the two must change together. A
 * line's SKU, name, stock location and refunded line ID are not carried.
 */
#include "internal/pos/return_hold_wire.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/money/amount_bound.h"

namespace cv::pos {

namespace {

using nlohmann::json;

// The one bound on amounts the books keep.
constexpr int64_t kMaxAmount = money::kMaxAmountMinor;
constexpr double kMaxQty = 1000000;

// A failed read still returns a value, so bad must be looked at before any result is used. j is a
// reference: the JSON has to outlive the reader.
struct reader {
  const json& j;
  std::string bad;
  std::string text(const char* key, size_t max, bool required = false) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      if (required) fail(key);
      return {};
    }
    if (!it->is_string() || it->get_ref<const std::string&>().size() > max) {
      fail(key);
      return {};
    }
    if (required && it->get_ref<const std::string&>().empty()) fail(key);
    return it->get<std::string>();
  }
  // A missing key reads as 0, whatever lo is, while null or 5.0 is refused as no integer.
  int64_t integer(const char* key, int64_t lo, int64_t hi) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    // 18446744073709551615 is held as unsigned and would become -1 as an int64_t, which a signed
    // range such as the discount's would let through, so it is caught before the conversion.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      fail(key);
      return 0;
    }
    const int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) fail(key);
    return v;
  }
  // Unlike integer, a missing key fails here, as a line has no default quantity. Whole numbers and
  // fractions both pass.
  double quantity(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) {
      fail(key);
      return 0;
    }
    const double v = it->get<double>();
    if (!std::isfinite(v) || v <= 0 || v > kMaxQty) fail(key);
    return v;
  }
  bool flag(const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (!it->is_boolean()) fail(key);
    return it->is_boolean() && it->get<bool>();
  }
  void fail(const char* key) {
    if (bad.empty()) bad = key;
  }
};

}  // namespace

std::string ReturnHoldBody(const SaleInput& in, int64_t total, int64_t tax, int64_t ask) {
  json lines = json::array();
  for (const auto& l : in.Lines) {
    lines.push_back({{"item_id", l.ItemID}, {"variant_id", l.VariantID}, {"qty", l.Qty},
                     {"unit_price", l.UnitPrice.Minor()}, {"tax_rate_bp", l.TaxRateBasisPoints},
                     {"line_discount", l.LineDiscount.Minor()}, {"order_type", l.OrderType}});
  }
  json charges = json::array();
  for (const auto& c : in.Charges) {
    charges.push_back({{"key", c.Key}, {"label", c.Label}, {"amount", c.Amount.Minor()},
                       {"tax_basis_bp", c.TaxBasisBP}, {"base", c.Base}});
  }
  // Of the payments just the first one's method is sent, without its amount: the parser makes the
  // one payment from total.
  json body{{"id", in.SaleID},
            {"sale_id", in.OriginalSaleID},
            {"currency", in.Currency},
            {"method", in.Payments.empty() ? std::string("cash") : in.Payments.front().MethodID},
            {"total", total},
            {"tax", tax},
            {"tax_inclusive", in.TaxInclusive},
            {"discount", in.Discount.Minor()},
            {"lines", std::move(lines)},
            {"charges", std::move(charges)}};
  // Left out at 0, which the parser reads back as the same 0.
  if (ask > 0) body["ask"] = ask;
  return body.dump();
}

Result<ReturnHoldAsk> ParseReturnHoldBody(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value, which fails the object test just
  // as an array does.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return Fail(Error("refund hold: the body is no JSON object"));
  ReturnHoldAsk ask;
  SaleInput& in = ask.Return;
  reader r{doc, {}};
  in.SaleType = "return";
  in.SaleID = r.text("id", 64, true);
  in.OriginalSaleID = r.text("sale_id", 64, true);
  in.Currency = r.text("currency", 8);
  const std::string method = r.text("method", 64, true);
  ask.Total = r.integer("total", 0, kMaxAmount);
  // The key is looked for first so that a tax not sent stays apart from a tax of 0.
  if (doc.contains("tax")) ask.Tax = r.integer("tax", -kMaxAmount, kMaxAmount);
  ask.Ask = r.integer("ask", 0, kMaxHoldAsk);
  in.TaxInclusive = r.flag("tax_inclusive");
  in.Discount = Money::FromMinor(r.integer("discount", -kMaxAmount, kMaxAmount));
  auto lines = doc.find("lines");
  if (lines == doc.end() || !lines->is_array() || lines->empty() || lines->size() > kMaxHeldLines) r.fail("lines");
  auto charges = doc.find("charges");
  if (charges != doc.end() && (!charges->is_array() || charges->size() > 20)) r.fail("charges");
  // Has to come before the loop: with lines missing, the iterator is the end and must not be
  // dereferenced.
  if (!r.bad.empty()) return Fail(Errorf("refund hold: invalid {}", r.bad));
  for (const auto& l : *lines) {
    if (!l.is_object()) return Fail(Error("refund hold: invalid lines"));
    // A reader of its own for each line makes the error name that line's first bad key.
    reader lr{l, {}};
    SaleLineInput line;
    line.ItemID = lr.text("item_id", 64);
    line.VariantID = lr.text("variant_id", 64);
    line.Qty = lr.quantity("qty");
    line.UnitPrice = Money::FromMinor(lr.integer("unit_price", 0, kMaxAmount));
    line.TaxRateBasisPoints = lr.integer("tax_rate_bp", 0, 10000);
    line.LineDiscount = Money::FromMinor(lr.integer("line_discount", 0, kMaxAmount));
    line.OrderType = lr.text("order_type", 16);
    if (!lr.bad.empty()) return Fail(Errorf("refund hold: invalid line {}", lr.bad));
    in.Lines.push_back(std::move(line));
  }
  if (charges != doc.end()) {
    for (const auto& c : *charges) {
      if (!c.is_object()) return Fail(Error("refund hold: invalid charges"));
      reader cr{c, {}};
      ChargeInput charge{.Key = cr.text("key", 64, true), .Label = cr.text("label", 200),
                         .Amount = Money::FromMinor(cr.integer("amount", 0, kMaxAmount)),
                         .TaxBasisBP = cr.integer("tax_basis_bp", 0, 10000), .Base = cr.text("base", 32)};
      if (!cr.bad.empty()) return Fail(Errorf("refund hold: invalid charge {}", cr.bad));
      in.Charges.push_back(std::move(charge));
    }
  }
  // A total of 1250 with method cash gives one payment of 1250; a total of 0 gives none, though
  // method is still required.
  if (ask.Total > 0) in.Payments.push_back({.MethodID = method, .Amount = Money::FromMinor(ask.Total), .Currency = in.Currency});
  return ask;
}

}  // namespace cv::pos
