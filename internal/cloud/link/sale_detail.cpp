/*
 * Answers the cloud's request for one sale: the request is parsed, charged against the rate limit,
 * looked up through the callback in the options, cut to fit one frame and encoded. Fitting
 * measures the same encoding that is later sent, inside a full envelope, so a change to the JSON
 * moves the cut with it. Apart from the token bucket and the lookup, everything here works on
 * copies and keeps no state.
 */
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/tilllink/peer.h"

namespace cv::cloudlink {

using json = nlohmann::ordered_json;

namespace {

json detailJSON(const SaleDetail& d) {
  // Starting from an array keeps a sale without lines as [] rather than null.
  json lines = json::array();
  for (const auto& l : d.lines) {
    lines.push_back(json{{"name", l.name},
                         {"sku", l.sku},
                         {"item_id", l.item_id},
                         {"variant_id", l.variant_id},
                         {"qty", l.qty},
                         {"unit_price_minor", l.unit_price_minor},
                         {"line_discount_minor", l.line_discount_minor},
                         {"tax_rate_bp", l.tax_rate_bp},
                         {"tax_minor", l.tax_minor},
                         {"line_total_minor", l.line_total_minor},
                         {"modifiers", l.modifiers.empty() ? json::array() : json(l.modifiers)},
                         {"order_type", l.order_type}});
  }
  json payments = json::array();
  for (const auto& p : d.payments) {
    payments.push_back(json{{"method", p.method},
                            {"amount_minor", p.amount_minor},
                            {"change_given_minor", p.change_given_minor},
                            {"tip_minor", p.tip_minor}});
  }
  return json{{"id", d.id},
              {"receipt_no", d.receipt_no},
              {"display_no", d.display_no},
              {"created_at", d.created_at},
              {"status", d.status},
              {"sale_type", d.sale_type},
              {"order_type", d.order_type},
              {"table_label", d.table_label},
              {"currency", d.currency},
              {"subtotal_minor", d.subtotal_minor},
              {"discount_total_minor", d.discount_total_minor},
              {"tax_total_minor", d.tax_total_minor},
              {"service_charge_minor", d.service_charge_minor},
              {"total_minor", d.total_minor},
              {"cashier_name", d.cashier_name},
              {"till_id", d.till_id},
              {"register_id", d.register_id},
              {"register_name", d.register_name},
              {"lines", std::move(lines)},
              {"payments", std::move(payments)},
              {"lines_omitted", d.lines_omitted}};
}

Error refusal(std::string code, bool retryable) {
  return tilllink::RemoteError{.Code = std::move(code), .Retryable = retryable}.AsError();
}

// k must not exceed the number of lines, or resize would add blank ones. The count adds to any
// omission d already carries.
SaleDetail withLines(const SaleDetail& d, size_t k) {
  SaleDetail out = d;
  out.lines.resize(k);
  out.lines_omitted += static_cast<int64_t>(d.lines.size() - k);
  return out;
}

}  // namespace

std::string EncodeSaleDetail(const SaleDetail& d) {
  // With the default handler, dump throws on invalid UTF-8; here a bad byte in a name becomes the
  // replacement character.
  return detailJSON(d).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<size_t> saleDetailFrameLen(const SaleDetail& d) {
  // The 64-character ids reserve room, so shorter plain ids in the real answer only make the frame
  // smaller.
  tilllink::Envelope e{.id = std::string(64, 'x'), .type = "sale_detail", .reply_to = std::string(64, 'x'),
                       .payload = EncodeSaleDetail(d)};
  auto frame = tilllink::Encode(e);
  if (!frame) return Fail(frame.error());
  return frame->size();
}

std::optional<SaleDetail> fitSaleDetail(const SaleDetail& d) {
  auto fits = [](const SaleDetail& r) {
    auto n = saleDetailFrameLen(r);
    // A frame that fails to encode counts as not fitting.
    return n && *n <= kSaleDetailBudget;
  };
  if (fits(d)) return d;
  if (!fits(withLines(d, 0))) return std::nullopt;
  // The largest k that fits lies in [lo, hi).
  size_t lo = 0, hi = d.lines.size();
  // lo always fits and hi never does, as both ends were tested above. With 3 lines of which 1
  // fits: mid 1 gives lo 1, mid 2 gives hi 2, and 1 line is kept with 2 omitted.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (fits(withLines(d, mid))) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return withLines(d, lo);
}

Result<tilllink::Reply> Client::answerSaleDetail(const Context& ctx, const std::optional<std::string>& payload) {
  // Parsing without exceptions turns a missing or malformed payload into a non-object, which
  // leaves id empty and ends as bad_message.
  auto j = json::parse(payload.value_or(""), nullptr, false);
  std::string id;
  if (j.is_object()) {
    auto it = j.find("sale_id");
    if (it != j.end() && it->is_string()) id = it->get<std::string>();
  }
  if (TrimSpace(id).empty()) return Fail(refusal("bad_message", false));
  // Taken before the lookup, so unknown sales use up tokens too.
  if (!takeDetailToken(clock::Now())) return Fail(refusal("rate_limited", true));
  // The id goes in untrimmed, and the callback must be set: calling an empty std::function throws.
  auto found = o_.SaleDetail(ctx, id);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(refusal("not_found", false));
  auto fitted = fitSaleDetail(**found);
  if (!fitted) return Fail(refusal("too_large", false));
  return tilllink::Reply{.Type = "sale_detail", .Payload = EncodeSaleDetail(*fitted)};
}

}  // namespace cv::cloudlink
