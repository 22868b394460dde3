#pragma once
// Payments left open outside a running sale: a tap-to-pay attempt (a restart
// during a payment, an abandoned basket), a card leg or refund a payment
// plug-in was asked for and never answered (it ran out of time, was stopped
// mid-step, the till restarted), and card money of a sale that did not go
// through whose way back to the customer is not confirmed. The customer may
// have been charged or paid back, so a manager settles each one on the
// payments-needing-attention screen ("/payments/attention"): such a reversal
// is asked of its plug-in again ("POST /api/pay/attempts/attention/retry")
// or confirmed as gone back with a PIN, never settled as not charged. A
// refund settled as not paid back gives up the hold that kept its goods and
// money from every till's refunds and voids. Until
// then the till takes no further tap payment with the same provider (tap
// attempts only). The attempts of the tender the register basket is locked
// on are the sale screen's to settle, never these routes'. What a full disk
// kept from the attempts (checkout/unrecorded_steps.h) is written before the
// list is read and counts as the till knows it meanwhile; a step not yet
// written is settled by nobody (507).

#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class ResponseWriter;
}
namespace cv::pos {
class Service;
struct PaymentInput;
}  // namespace cv::pos

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::tender {


// The message key of why an attempt's outcome is open.
std::string attentionReasonKey(const payments::PaymentAttempt& a);

// One attempt of the attention list as JSON.
nlohmann::json attentionDTO(const payments::PaymentAttempt& a);

// {"data": null, "error": {"code", "message"}} with the message in the locale.
void writeAttentionError(http::ResponseWriter& w, int status, std::string_view locale, std::string_view code,
                         std::string_view message_key);

// A resolution asks the provider through sale's payment plug-ins.
void registerTapAttention(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::tender
