#pragma once
// Refunds whose outcome nobody knows: a payment plug-in that ran out of time
// or was stopped while it paid a refund back may have paid it. Each is kept
// as a "refund" payment attempt (pos/recorded_step.h) with what the refund
// screen needs to ask the plug-in again under the same id or to record the
// refund on a person's word, and the hold it keeps; while one is open, the
// sale takes no other refund here, and no till refunds or voids what it
// holds, so the money never goes back twice.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/payments/payment_attempts_repo.h"
#include "platform/http/values.h"
#include "platform/template/value.h"

namespace cv::pages::refunds {

// The attempt of one refund press: the refunded sale, the method and the
// event id the plug-in is asked under (a fresh id when there is none, so a
// refund without one never matches an open attempt).
std::string refundAttemptKey(std::string_view sale_id, std::string_view method, std::string_view event_id);

// The screen's "qty_" fields as the attempt keeps them ({"qty_0": "1"}).
nlohmann::json refundQtyFields(const http::Values& form);

// What the screen sent, kept on the attempt: the receipt, the screen's
// attempt id, the method and every "qty_" field; and the hold the refund
// holds (the id its return is stored under).
std::string refundAttemptDetail(std::string_view receipt, std::string_view attempt_id, std::string_view method,
                                const http::Values& form, std::string_view return_id);

// The open refund as the refund screen shows it: "Key", "Amount" (minor
// units), "Method", "At" (the shop's clock), "Fields" (the form fields to
// send again: "Name"/"Value" pairs).
tmpl::Value openRefundView(const payments::PaymentAttempt& a, std::string_view locale);

}  // namespace cv::pages::refunds
