#pragma once
// The page layer's way to a payment plug-in: every refund, reversal,
// authorisation and reader query of the till screens goes through here.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "internal/base/context.h"
#include "internal/payments/event_dispatch.h"

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::checkout {


// Sends the action for the payment method entry_key to its plug-in over the
// registry of deps.Db and deps.PaymentBus (none: no subscribers) and waits
// for a blocking event's answer. payload gains "plugin_id".
payments::DispatchOutcome blockingPaymentEventDispatch(const Context& ctx, const Deps& deps, std::string_view entry_key,
                                                       std::string_view action, std::string_view event_id,
                                                       nlohmann::json& payload);

}  // namespace cv::pages::checkout
