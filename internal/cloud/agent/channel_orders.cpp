// Online-shop orders: the strict decoder of a "channel_order" or
// "channel_order_update" payload (exactly the contract's keys, the first
// error wins) and its hand-over to the till's channel order store.
#include <cmath>

#include "internal/base/text.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/money/amount_bound.h"

namespace cv::cloudsync {

namespace {

// Quantities and revisions; amounts of money stop at the one bound on amounts.
constexpr double kMaxMinor = 1125899906842624.0;  // 2^50

// Being listed here only makes a key allowed, not required. A new field has to be added here as
// well as read in decodeChannelOrder, or orders that carry it are refused as a whole.
const std::set<std::string, std::less<>> kOrderKeys = {
    "schema_version", "connection_id", "plugin_key", "external_order_id", "external_version", "revision",
    "order_number", "placed_at", "currency", "status", "payment_state", "lines", "shipping_minor",
    "shipping_tax_bp", "shipping_tax_included", "order_discount_minor", "tax_added_minor", "refund_total_minor",
    "total_minor", "customer_country"};
const std::set<std::string, std::less<>> kLineKeys = {
    "external_id", "cloud_item_id", "cloud_variant_id", "sku", "name", "qty", "unit_price_minor", "tax_bp",
    "tax_included", "discount_line_minor", "refunded_quantity", "restocked_quantity"};
const std::set<std::string, std::less<>> kStatuses = {"new", "accepted", "picked", "packed", "shipped",
                                                      "cancelled", "refunded", "partially_refunded"};
const std::set<std::string, std::less<>> kPaymentStates = {"pending", "authorized", "paid", "partially_refunded",
                                                           "refunded", "voided"};

// The caller must make sure that at + n lies within s, as nothing is checked here; uuidPattern
// tests the length of 36 first. The parameter is an unsigned char because isxdigit is undefined
// for negative values.
bool hexRun(std::string_view s, size_t at, size_t n) {
  return std::all_of(s.begin() + at, s.begin() + at + n, [](unsigned char c) { return std::isxdigit(c); });
}
// Checks the 8-4-4-4-12 grouping with hex digits of either case. The length test has to stay
// first, since it keeps the fixed indexes within the text.
bool uuidPattern(std::string_view s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-' && hexRun(s, 0, 8) &&
         hexRun(s, 9, 4) && hexRun(s, 14, 4) && hexRun(s, 19, 4) && hexRun(s, 24, 12);
}
bool upperLetters(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}
// A position past the end counts as no digit, so a short text answers false instead of being read
// out of range.
bool digitsAt(std::string_view s, std::initializer_list<size_t> at) {
  return std::all_of(at.begin(), at.end(), [&](size_t i) { return i < s.size() && IsDigit(s[i]); });
}
// YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z" and nothing else.
bool utcTime(std::string_view s) {
  // Twenty bytes are the shortest form, 19 up to the seconds plus the "Z"; the test comes first so
  // that the fixed indexes exist. Only the shape is checked: month 13 passes here, which is why
  // the caller also asks ParseRFC3339.
  if (s.size() < 20 || !digitsAt(s, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) || s[4] != '-' ||
      s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z') {
    return false;
  }
  // What stands between the seconds and the "Z": for "2026-05-04T08:00:00.123Z" it is the four
  // bytes ".123". A lone "." is refused because at least one digit has to follow.
  std::string_view rest = s.substr(19, s.size() - 20);
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest[0] == '.' && std::all_of(rest.begin() + 1, rest.end(), IsDigit);
}

}  // namespace

// With "zeta" and "alpha" both unknown the answer is "alpha", whatever their order in the payload.
// The callers go on when the answer is empty.
std::string unknownKey(const json& object, const std::set<std::string, std::less<>>& allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {  // keys come in byte order
    if (!allowed.contains(it.key())) return it.key();
  }
  return "";
}

// A cursor over one JSON object that keeps the first failure ("key: reason");
// a read after it still answers a zero value and records nothing.
class channelReader {
 public:
  explicit channelReader(const json& o) : o_(o) {}
  const std::string& err() const { return err_; }

  // The limits are inclusive and count bytes, not characters, so a name with accented letters
  // reaches its limit with fewer letters.
  std::optional<std::string> strOpt(std::string_view key, size_t min, size_t max) {
    const json* v = memberOf(o_, key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().size() < min ||
        v->get_ref<const std::string&>().size() > max) {
      fail(key, "missing or invalid");
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  // A failed read comes back as an empty text, so the caller has to look at err() before relying
  // on the value.
  std::string str(std::string_view key, size_t min, size_t max) { return strOpt(key, min, max).value_or(""); }
  // Only an absent key is optional: a null or a number under the key is an error. An absent key
  // and an empty text give the same answer, so a caller that must tell them apart has to look at
  // the JSON again.
  std::string optStr(std::string_view key, size_t max) {
    const json* v = memberOf(o_, key);
    if (!v) return "";
    if (!v->is_string() || v->get_ref<const std::string&>().size() > max) {
      fail(key, "invalid");
      return "";
    }
    return v->get<std::string>();
  }
  std::string uuid(std::string_view key) { return checked(key, uuidPattern, "not a uuid"); }
  // Takes a plain function pointer, so a lambda passed here cannot capture anything.
  std::string pattern(std::string_view key, bool (*ok)(std::string_view)) { return checked(key, ok, "invalid"); }
  bool boolean(std::string_view key) {
    const json* v = memberOf(o_, key);
    if (!v || !v->is_boolean()) {
      fail(key, "missing or invalid");
      return false;
    }
    return v->get<bool>();
  }
  int64_t minor(std::string_view key, double min) {
    const json* v = memberOf(o_, key);
    // A missing or non-numeric member becomes NaN, which compares false with everything and so
    // falls into the failure branch of the negated test below.
    double d = v && v->is_number() ? v->get<double>() : std::nan("");
    // 3.0 counts as the whole number 3, while 1.5 is refused. A double holds whole numbers exactly
    // up to 2^53, so 2^50 + 1 is still told apart from 2^50 and the cast below loses nothing.
    if (!(d == std::trunc(d) && d >= min && d <= kMaxMinor)) {
      fail(key, "missing or invalid");
      return 0;
    }
    return static_cast<int64_t>(d);
  }
  // An amount of money: a whole number read as minor() reads it, then held
  // to the one bound on amounts the books keep, refused with its text.
  int64_t amount(std::string_view key) {
    // Comparing the text before and after shows whether this very read failed. If an earlier field
    // has already failed, the text does not change and the read goes on, but nothing below can
    // replace the first error.
    std::string before = err_;
    int64_t v = minor(key, 0);
    if (err_ != before) return 0;
    auto bounded = money::BoundedAmount(key, v);
    if (!bounded) {
      // The bound's message names the key itself, so it is stored without the "key: " that fail()
      // puts in front. A total of 2^50 gets this text, and 2^50 + 1 already fails in minor() with
      // "missing or invalid".
      if (err_.empty()) err_ = bounded.error().message();
      return 0;
    }
    return v;
  }
  // Tax rates in hundredths of a percent: 700 is 7 percent, and 10000 is the highest value
  // accepted.
  int64_t bp(std::string_view key) {
    std::string before = err_;
    int64_t v = minor(key, 0);
    if (err_ == before && v > 10000) {
      fail(key, "above 100 percent");
      return 0;
    }
    return v;
  }
  // Writes only while no error is recorded, so the order of the reads in decodeChannelOrder
  // decides which error an order with several is refused with.
  void fail(std::string_view key, std::string_view reason) {
    if (err_.empty()) err_ = fmt::format("{}: {}", key, reason);
  }

 private:
  // The length is tested before the pattern, so a missing connection_id gives "missing or invalid"
  // and only a present one such as "conn-1" gives "not a uuid".
  std::string checked(std::string_view key, bool (*ok)(std::string_view), std::string_view reason) {
    auto s = strOpt(key, 1, 64);
    if (!s) return "";
    if (!ok(*s)) {
      fail(key, reason);
      return "";
    }
    return *s;
  }
  // Held by reference: the JSON object has to outlive the reader.
  const json& o_;
  std::string err_;
};

// Answers the order together with a refusal text, which is empty on success. On a refusal the
// order may be half filled, so the text has to be looked at first.
std::pair<ChannelOrderDirective, std::string> decodeChannelOrder(const directive& d) {
  ChannelOrderDirective o;
  const json& p = d.Payload;
  // The size counts the payload as dumpJSON writes it, and exactly 65536 bytes still pass. It is
  // tested before the keys, so an oversized payload with an unknown key is refused for its size.
  if (!p.is_object() || dumpJSON(p).size() > 65536) return {o, "channel order payload too large"};
  if (std::string k = unknownKey(p, kOrderKeys); !k.empty()) return {o, "channel order has an unknown field: " + k};
  const json* version = memberOf(p, "schema_version");
  if (!version || !version->is_number()) return {o, "missing schema_version"};
  // Compared as a double, so 1.0 is accepted like 1.
  if (double v = version->get<double>(); v != 1) {
    return {o, fmt::format("unsupported channel order schema_version {} (this till supports {})", v, 1)};
  }
  o.DirectiveID = d.ID;
  channelReader r(p);
  o.ConnectionID = r.uuid("connection_id");
  o.PluginKey = r.str("plugin_key", 1, 200);
  o.ExternalOrderID = r.str("external_order_id", 1, 200);
  o.ExternalVersion = r.optStr("external_version", 200);
  o.Revision = r.minor("revision", 1);
  o.OrderNumber = r.str("order_number", 1, 64);
  o.PlacedAt = r.str("placed_at", 1, 64);
  // The checks that return their own text run only while the reader has no error. Otherwise a bad
  // status, for example, would hide a missing connection_id that was read before it.
  if (r.err().empty() && (!ParseRFC3339(o.PlacedAt) || !utcTime(o.PlacedAt))) return {o, "invalid placed_at"};
  o.Currency = r.pattern("currency", [](std::string_view s) { return upperLetters(s, 3); });
  o.Status = r.str("status", 1, 40);
  if (r.err().empty() && !kStatuses.contains(o.Status)) return {o, "invalid status"};
  o.PaymentState = r.optStr("payment_state", 40);
  if (r.err().empty() && !o.PaymentState.empty() && !kPaymentStates.contains(o.PaymentState)) {
    return {o, "invalid payment_state"};
  }
  o.Shipping = r.amount("shipping_minor");
  o.ShippingTaxBP = r.bp("shipping_tax_bp");
  o.ShippingTaxIncluded = r.boolean("shipping_tax_included");
  o.OrderDiscount = r.amount("order_discount_minor");
  o.TaxAdded = r.amount("tax_added_minor");
  o.RefundTotal = r.amount("refund_total_minor");
  o.Total = r.amount("total_minor");
  // pattern() refuses an absent key, so this optional field is read only when it is there.
  if (memberOf(p, "customer_country")) {
    o.CustomerCountry = r.pattern("customer_country", [](std::string_view s) { return upperLetters(s, 2); });
  }
  // The reads above go on after a failure; from here on the values are used and must all be good.
  if (!r.err().empty()) return {o, r.err()};
  if (o.Total < o.RefundTotal) return {o, "refund_total_minor exceeds total_minor"};
  const json* lines = memberOf(p, "lines");
  if (!lines || !lines->is_array() || lines->empty()) return {o, "missing lines"};
  if (lines->size() > 500) return {o, "too many lines"};
  // Products of two values up to 2^50 need more than 64 bits.
  __int128 sum = 0;
  std::set<std::string, std::less<>> seen;
  for (const json& l : *lines) {
    if (!l.is_object()) return {o, "invalid line"};
    if (std::string k = unknownKey(l, kLineKeys); !k.empty()) return {o, "line has an unknown field: " + k};
    // Each line has its own reader, whose error gets the prefix "line: " below.
    channelReader lr(l);
    channelorders::ChannelOrderLineInput in;
    in.LineID = lr.str("external_id", 1, 200);
    in.CloudItemID = lr.optStr("cloud_item_id", 200);
    in.CloudVariantID = lr.optStr("cloud_variant_id", 200);
    in.SKU = lr.optStr("sku", 200);
    in.Name = lr.str("name", 1, 500);
    in.Qty = lr.minor("qty", 1);
    in.UnitPrice = lr.amount("unit_price_minor");
    in.TaxBP = lr.bp("tax_bp");
    in.TaxIncluded = lr.boolean("tax_included");
    in.Discount = lr.amount("discount_line_minor");
    in.RefundedQuantity = lr.minor("refunded_quantity", 0);
    in.RestockedQuantity = lr.minor("restocked_quantity", 0);
    // The cast comes before the multiplication so that the product is formed in 128 bits. Fields
    // that failed to read are 0 here, and their line is refused further down.
    __int128 gross = static_cast<__int128>(in.UnitPrice) * in.Qty;
    // Only a cleanly read line is compared: a qty that failed to read is 0, and any refund would
    // seem to exceed it.
    if (lr.err().empty()) {
      // The key has to be there although its text may be empty; optStr answers the same for both,
      // so the JSON is asked.
      if (!memberOf(l, "sku")) return {o, "line: missing sku"};
      if (in.RefundedQuantity > in.Qty) return {o, "line: refunded_quantity exceeds qty"};
      if (in.RestockedQuantity > in.RefundedQuantity) return {o, "line: restocked_quantity exceeds refunded_quantity"};
      if (gross < in.Discount) return {o, "line: discount_line_minor exceeds the line"};
      // The ids may be left out but not sent empty, a difference that optStr has already lost.
      for (const char* k : {"cloud_item_id", "cloud_variant_id"}) {
        if (const json* v = memberOf(l, k); v && v->is_string() && v->get_ref<const std::string&>().empty()) {
          return {o, fmt::format("line: {} is empty", k)};
        }
      }
      if (seen.contains(in.LineID)) return {o, "line: duplicate line external_id"};
    }
    seen.insert(in.LineID);
    if (!lr.err().empty()) return {o, "line: " + lr.err()};
    sum += gross - in.Discount;
    o.Lines.push_back(std::move(in));
  }
  // A wrong total is flagged, not refused. For 2 x 300 - 100 = 500 on the lines, 450 shipping, no
  // added tax and 50 discount the sum is 900; a total of 901 sets the flag.
  o.TotalMismatch = static_cast<__int128>(o.Total) != sum + o.Shipping + o.TaxAdded - o.OrderDiscount;
  return {o, ""};
}

// A refusal is final and answered "failed", since the same payload would decode the same way
// again. An error from the store is answered "retry" instead.
outcome applyChannelOrderDirective(const Context& ctx, const directive& d, const Services& services) {
  auto [order, refusal] = decodeChannelOrder(d);
  if (!refusal.empty()) return {"failed", refusal, ""};
  auto r = services.Channels->ApplyChannelOrder(ctx, order);
  // The cloud delivers the order again; the store records each revision once.
  if (!r) return {"retry", r.error().message(), ""};
  return {"applied", r->empty() ? "done" : *r, ""};
}

}  // namespace cv::cloudsync
