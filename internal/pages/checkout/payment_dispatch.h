#pragma once
// The page layer's way to the payment plug-ins: the sale engine's payment
// surroundings (pos::PaymentEnv) as the start installed them on Deps and the
// sale services, and the dispatch of one payment action through them.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "internal/base/context.h"
#include "internal/payments/event_dispatch.h"
#include "internal/pos/payment_env.h"

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::checkout {

// Deps' database and the sale services' payment bus, card readers and phone
// reader service; it points into both, which must outlive it.
pos::PaymentEnv paymentEnvOf(const Deps& deps, const SaleServices& sale);

// pos::DispatchPayment over paymentEnvOf(deps, sale).
payments::DispatchOutcome blockingPaymentEventDispatch(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                                       std::string_view entry_key, std::string_view action,
                                                       std::string_view event_id, nlohmann::json& payload);

}  // namespace cv::pages::checkout
