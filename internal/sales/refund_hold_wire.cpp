/*
 * Turns refund holds into JSON and back, checking everything on the way in. Writing copies the
 * fields as they are. Reading takes each hold through a small reader that remembers the first bad
 * member, and lines and bands go through readers of their own. The first fault refuses the whole
 * list, so a caller gets all the holds or none.
 */
#include "internal/sales/refund_hold_wire.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/money/amount_bound.h"

namespace cv::sales {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The one bound on amounts the books keep.
constexpr int64_t kMaxAmount = money::kMaxAmountMinor;
constexpr double kMaxQty = 1000000;

// Reads the members of one object; the first bad one is named.
struct reader {
  // Only a reference: the JSON object must outlive its reader.
  const json& j;
  std::string bad;
  void fail(const char* key) {
    // Later faults do not replace the first, so the message names the member that failed first in
    // reading order.
    if (bad.empty()) bad = key;
  }
  std::string text(const char* key, bool required = false) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().size() > 64 ||
        (required && it->get_ref<const std::string&>().empty())) {
      // A missing optional member reads as "" without complaint. One that is present but no
      // string, or too long, is a fault even when optional.
      if (it != j.end() || required) fail(key);
      return {};
    }
    return it->get<std::string>();
  }
  static bool inRange(const json& v, int64_t lo, int64_t hi) {
    // The unsigned test must come before the conversion: 2^63 read as int64_t would turn negative
    // and could slip under the upper bound. A number written with a fraction, such as 600.0, is no
    // integer and is refused.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) return false;
    const int64_t n = v.get<int64_t>();
    return n >= lo && n <= hi;
  }
  int64_t integer(const char* key, int64_t lo, int64_t hi) {
    auto it = j.find(key);
    if (it == j.end() || !inRange(*it, lo, hi)) {
      fail(key);
      // The 0 is only a filler. Callers look at bad before they use any value.
      return 0;
    }
    return it->get<int64_t>();
  }
};

}  // namespace

// The sale and till ids are not written. The ordered JSON type keeps the members in the order
// given here.
ojson RefundHoldsWire(const std::vector<RefundHold>& holds) {
  ojson out = ojson::array();
  for (const auto& h : holds) {
    ojson lines = ojson::array();
    for (const auto& l : h.Lines) {
      // A braced list whose elements are all pairs starting with a string becomes a JSON object,
      // so each push adds one object and not an array of pairs.
      lines.push_back({{"item_id", l.ItemID}, {"variant_id", l.VariantID}, {"unit_price", l.UnitPrice},
                       {"qty", l.Qty}, {"line_discount", l.LineDiscount}, {"order_type", l.OrderType},
                       {"tax_rate_bp", l.TaxRateBP}});
    }
    ojson bands = ojson::array();
    for (const auto& b : h.Bands) bands.push_back({{"rate_bp", b.RateBP}, {"net", b.Net}, {"tax", b.Tax}, {"gross", b.Gross}});
    out.push_back({{"id", h.ID}, {"method", h.Method}, {"total", h.Total}, {"discount", h.Discount},
                   {"service_charge", h.ServiceCharge}, {"lines", std::move(lines)}, {"bands", std::move(bands)},
                   {"created_at", h.CreatedAt}});
  }
  return out;
}

Result<std::vector<RefundHold>> ParseRefundHoldsWire(const json& list) {
  // The size is checked before any hold is read, which bounds the work: 100 holds pass, 101 do
  // not.
  if (!list.is_array() || list.size() > kMaxWireHolds) return Fail(Error("refund holds: not a list of at most 100"));
  std::vector<RefundHold> out;
  for (const json& one : list) {
    if (!one.is_object()) return Fail(Error("refund holds: a hold is no object"));
    reader r{one, {}};
    RefundHold h;
    h.ID = r.text("id", true);
    h.Method = r.text("method", true);
    // Only the total has 0 as its lower bound; the shares of discount and service charge may be
    // negative.
    h.Total = r.integer("total", 0, kMaxAmount);
    h.Discount = r.integer("discount", -kMaxAmount, kMaxAmount);
    h.ServiceCharge = r.integer("service_charge", -kMaxAmount, kMaxAmount);
    h.CreatedAt = r.text("created_at", true);
    if (r.bad.empty() && !ParseRFC3339(h.CreatedAt)) r.fail("created_at");
    auto lines = one.find("lines");
    // A hold needs at least one line, whereas its bands may be an empty list.
    if (lines == one.end() || !lines->is_array() || lines->empty() || lines->size() > kMaxWireHoldLines) {
      r.fail("lines");
    }
    auto bands = one.find("bands");
    if (bands == one.end() || !bands->is_array() || bands->size() > kMaxWireHoldLines) r.fail("bands");
    // Must stay ahead of the loops: they dereference lines and bands, which may be end iterators
    // if the member was missing.
    if (!r.bad.empty()) return Fail(Errorf("refund holds: invalid {}", r.bad));
    for (const json& l : *lines) {
      if (!l.is_object()) return Fail(Error("refund holds: invalid lines"));
      reader lr{l, {}};
      SaleDetailLine line;
      line.ItemID = lr.text("item_id");
      line.VariantID = lr.text("variant_id");
      line.UnitPrice = lr.integer("unit_price", 0, kMaxAmount);
      line.LineDiscount = lr.integer("line_discount", 0, kMaxAmount);
      line.TaxRateBP = lr.integer("tax_rate_bp", 0, 10000);
      line.OrderType = lr.text("order_type");
      auto qty = l.find("qty");
      // The order matters: get<double>() throws on a value that is no number, so is_number() goes
      // first. 1.5 and 1000000 pass, 0 and 1000001 do not.
      if (qty == l.end() || !qty->is_number() || !std::isfinite(qty->get<double>()) || qty->get<double>() <= 0 ||
          qty->get<double>() > kMaxQty) {
        lr.fail("qty");
      } else {
        line.Qty = qty->get<double>();
      }
      if (!lr.bad.empty()) return Fail(Errorf("refund holds: invalid line {}", lr.bad));
      h.Lines.push_back(std::move(line));
    }
    for (const json& b : *bands) {
      if (!b.is_object()) return Fail(Error("refund holds: invalid bands"));
      reader br{b, {}};
      // The values are matched to the members of TaxBand by position. A braced list is evaluated
      // from left to right, so the first bad member is named in this order too.
      TaxBand band{br.integer("rate_bp", 0, 10000), br.integer("net", -kMaxAmount, kMaxAmount),
                   br.integer("tax", -kMaxAmount, kMaxAmount), br.integer("gross", -kMaxAmount, kMaxAmount)};
      if (!br.bad.empty()) return Fail(Errorf("refund holds: invalid band {}", br.bad));
      h.Bands.push_back(band);
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace cv::sales
