/*
 * Passes tap-to-pay calls on to the sale engine, each over a pos::PaymentEnv made for that call
 * from deps and sale. Nothing is kept between calls, and results and errors come back as the
 * engine gave them. The environment is a temporary that ends with the call, so the engine may use
 * it meanwhile but must not hold a reference to it afterwards.
 */
#include "internal/pages/checkout/tap_gate.h"

#include <nlohmann/json.hpp>

#include "internal/pages/checkout/payment_dispatch.h"
#include "internal/pages/deps.h"
#include "internal/pos/sales.h"

namespace cv::pages::checkout {

tapAssessment tapAssess(const Context& ctx, const Deps& deps, const SaleServices& sale, const pos::UnknownLeg& leg) {
  return pos::tapAssess(ctx, paymentEnvOf(deps, sale), leg);
}

tapAssessment tapCancelThenAssess(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                  const tapAssessment& a) {
  return pos::tapCancelThenAssess(ctx, paymentEnvOf(deps, sale), a);
}

Result<tapEntry> tapEntryErr(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view method) {
  return pos::tapEntryErr(ctx, paymentEnvOf(deps, sale), method);
}

// amount_minor counts the currency's smallest unit, so 12.50 with two decimals is 1250. payload
// goes by reference, so the caller sees any change the engine makes to it.
tapAuthResult tapAuthorize(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view method,
                           std::string_view key, int64_t amount_minor, nlohmann::json& payload,
                           std::string_view currency) {
  return pos::tapAuthorize(ctx, paymentEnvOf(deps, sale), method, key, amount_minor, payload, currency);
}

std::optional<pos::BrokerBinding> tapRefundBinding(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                                   std::string_view method, std::string_view pi,
                                                   int64_t max_refund_minor, std::string_view currency,
                                                   std::string_view refund_key) {
  return pos::tapRefundBinding(ctx, paymentEnvOf(deps, sale), method, pi, max_refund_minor, currency, refund_key);
}

Status tapAttentionGate(const Context& ctx, const Deps& deps, const SaleServices& sale, const pos::Service& basket,
                        std::span<const pos::PaymentInput> legs) {
  return pos::tapAttentionGate(ctx, paymentEnvOf(deps, sale), basket, legs);
}

}  // namespace cv::pages::checkout
