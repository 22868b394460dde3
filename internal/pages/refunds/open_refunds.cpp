/*
 * Turns a refund press into a stored payment attempt's key and detail, and turns such an attempt
 * back into what the refund screen shows. The form goes in through refundAttemptDetail as JSON
 * text, and openRefundView later reads that text to rebuild the fields to send again. Quantity
 * names pass the same check on the way in and on the way out, so other form fields are not carried
 * along.
 */
#include "internal/pages/refunds/open_refunds.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/l10n/dateformat.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pos/unfinished_holds.h"

namespace cv::pages::refunds {

namespace {

// The screen's quantity fields are short; anything else is not kept.
bool qtyField(std::string_view name) {
  // The limit of 12 leaves room for one to eight digits: qty_0 and qty_12345678 pass, qty_ and
  // qty_1a do not.
  if (!name.starts_with("qty_") || name.size() > 12) return false;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return name.size() > 4;
}

}  // namespace

std::string refundAttemptKey(std::string_view sale_id, std::string_view method, std::string_view event_id) {
  std::string id(event_id);
  if (id.empty()) {
    auto fresh = db::NewUUID();
    // The fresh UUID is what keeps two presses without an event id apart.
    id = fresh ? "unkeyed:" + *fresh : "unkeyed";
  }
  return fmt::format("refund:{}:{}:{}", sale_id, method, id);
}

nlohmann::json refundQtyFields(const http::Values& form) {
  nlohmann::json qty = nlohmann::json::object();
  for (const auto& [name, values] : form.map()) {
    // A repeated field counts by its first value, and a value over 32 bytes is dropped, not
    // shortened.
    if (qtyField(name) && !values.empty() && values.front().size() <= 32) qty[name] = values.front();
  }
  return qty;
}

std::string refundAttemptDetail(std::string_view receipt, std::string_view attempt_id, std::string_view method,
                                const http::Values& form, std::string_view return_id) {
  return nlohmann::json{{"receipt", receipt},
                        {"attempt_id", attempt_id},
                        {"method", method},
                        {"qty", refundQtyFields(form)},
                        {pos::kRefundHoldDetailKey, return_id}}
      .dump();
}

tmpl::Value openRefundView(const payments::PaymentAttempt& a, std::string_view locale) {
  // Parsing without exceptions turns unreadable text into a value that is no object, so the fields
  // come out empty and the refund can still be shown.
  auto detail = nlohmann::json::parse(a.Detail, nullptr, false);
  auto text = [&](const char* key) {
    if (!detail.is_object()) return std::string();
    auto it = detail.find(key);
    return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  tmpl::List fields;
  auto field = [&](std::string name, std::string value) {
    fields.push_back(tmpl::Value(tmpl::Map{{"Name", tmpl::Value(std::move(name))}, {"Value", tmpl::Value(std::move(value))}}));
  };
  field("receipt", text("receipt"));
  field("refund_attempt_id", text("attempt_id"));
  // The method comes from the attempt itself, not from the copy in its detail.
  field("method", a.Method);
  if (detail.is_object()) {
    if (auto q = detail.find("qty"); q != detail.end() && q->is_object()) {
      for (const auto& [name, v] : q->items()) {
        if (qtyField(name) && v.is_string()) field(name, v.get<std::string>());
      }
    }
  }
  return tmpl::Value(tmpl::Map{
      {"Key", tmpl::Value(a.Key)},
      {"Amount", tmpl::Value(a.AmountMinor)},
      {"Method", tmpl::Value(papers::receiptMethodLabel(locale, a.Method))},
      {"At", tmpl::Value(l10n::FormatShortDateTime(l10n::ZonedTime::Local(a.CreatedAt), clock::Now(), locale))},
      {"Fields", tmpl::Value(std::move(fields))}});
}

}  // namespace cv::pages::refunds
