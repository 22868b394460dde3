#include "internal/pos/payment_reversal.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/logging/logger.h"
#include "internal/pos/tap_gate.h"

namespace cv::pos {

namespace {

nlohmann::json reversalRequest(const pos::CapturedLeg& leg) {
  nlohmann::json req = {
      {"method", leg.MethodID},
      {"amount", leg.Amount.Minor()},
      {"currency", leg.Currency},
      {"reversal", true},
      {"authorize_request_id", leg.RequestID},
  };
  if (!leg.ReaderRef.empty()) req["reader_id"] = leg.ReaderRef;
  if (!leg.TransactionRef.empty()) {
    nlohmann::json original = {
        {"transaction_ref", leg.TransactionRef},
        {"amount", leg.Amount.Minor()},
        {"tip_amount", leg.TipAmount.Minor()},
    };
    if (!leg.ReaderRef.empty()) original["reader_id"] = leg.ReaderRef;
    req["original_payments"] = nlohmann::json::array({std::move(original)});
  }
  return req;
}

// One open problem per leg, so that a person checking "Recent problems" finds
// each payment still to be refunded by hand.
std::string reversalProblemKey(const pos::CapturedLeg& leg) {
  return fmt::format("tender.reversal_failed:{}", leg.RequestID.empty() ? leg.MethodID : leg.RequestID);
}

}  // namespace

std::string maskedTransactionRef(std::string_view ref) {
  if (ref.empty()) return "\"\"";
  if (ref.size() <= 4) return "…";
  return fmt::format("…{}", ref.substr(ref.size() - 4));
}

int reversePaymentLegs(const Context& ctx, const PaymentEnv& env, const std::vector<pos::CapturedLeg>& captured,
                       std::string_view label) {
  int failed = 0;
  for (const auto& leg : captured) {
    nlohmann::json req = reversalRequest(leg);
    std::string event_id = leg.RequestID.empty() ? std::string() : "reversal:" + leg.RequestID;
    // A tap payment's refund is held to this payment and amount at the broker.
    std::shared_ptr<void> bound;
    if (auto binding = tapRefundBinding(ctx, env, leg.MethodID, leg.TransactionRef, leg.Amount.Minor(), leg.Currency,
                                        event_id)) {
      bound = pos::BindDispatch(*binding);
    }
    auto out = DispatchPayment(ctx, env, leg.MethodID, "refund", event_id, req);
    bound.reset();
    if (out.Handled && !out.Err) continue;
    ++failed;
    std::string why = out.Err ? out.Err->message() : std::string("no payment plug-in took the reversal");
    logging::L().WarnProblemf(reversalProblemKey(leg),
                              "{}: reversal of \"{}\" {} {} (request {}, transaction {}) failed: {}; check the "
                              "provider and refund by hand if the capture stands",
                              label, leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID,
                              maskedTransactionRef(leg.TransactionRef), why);
  }
  return failed;
}

void warnUnknownLegs(const std::vector<pos::UnknownLeg>& unknown, std::string_view label) {
  for (const auto& leg : unknown) {
    logging::L().Warnf(
        "{}: payment \"{}\" {} {} (request {}) of unknown outcome was not reversed; check it at the provider and "
        "refund it there if it was charged",
        label, leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID);
  }
}

}  // namespace cv::pos
