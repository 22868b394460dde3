#pragma once
// The sale engine's tap-to-pay gate (pos/tap_gate.h) as the screens reach it:
// over the payment plug-ins, card readers and phone reader service that the
// start installed on the sale services.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/tap_gate.h"

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::checkout {

using pos::liveLockedKeys;
using pos::newTapStartFailedError;
using pos::outcomeCharged;
using pos::outcomeMismatch;
using pos::outcomeNotCharged;
using pos::outcomeOpen;
using pos::PhoneReaderPay;
using pos::settleAttempt;
using pos::tapAssessment;
using pos::tapAuthResult;
using pos::tapBrokerView;
using pos::tapEntry;
using pos::tapOutcome;
using pos::tapStartFailedError;

// Each the sale engine's operation of the same name over deps and sale.
tapAssessment tapAssess(const Context& ctx, const Deps& deps, const SaleServices& sale, const pos::UnknownLeg& leg);
tapAssessment tapCancelThenAssess(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                  const tapAssessment& a);
Result<tapEntry> tapEntryErr(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view method);
tapAuthResult tapAuthorize(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view method,
                           std::string_view key, int64_t amount_minor, nlohmann::json& payload,
                           std::string_view currency);
std::optional<pos::BrokerBinding> tapRefundBinding(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                                   std::string_view method, std::string_view pi,
                                                   int64_t max_refund_minor, std::string_view currency,
                                                   std::string_view refund_key);
Status tapAttentionGate(const Context& ctx, const Deps& deps, const SaleServices& sale, const pos::Service& basket,
                        std::span<const pos::PaymentInput> legs);

}  // namespace cv::pages::checkout
