#pragma once
// Sends an action for a payment method (a refund, an authorisation, a reader
// query) to the plug-in whose payment entry owns the method, and hands its
// answer back. A method without a plug-in (cash) passes unhandled, never as a
// decline: the caller decides what that means. Holds no state; each call reads
// the payment entries afresh, so installs and removals are seen at once.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::payments {

class PaymentBus;

// The entry's trigger event without a trailing ".requested", then "." and the
// action: "payment.card.requested" and "refund" give "payment.card.refund".
std::string ActionEventName(std::string_view trigger_event, std::string_view action);

struct DispatchOutcome {
  std::string Answer;  // the handler's output; empty when none
  // The event reached at least one subscriber, whether or not the publish
  // then failed.
  bool Handled = false;
  std::optional<Error> Err;
};

// Where an action for a payment method goes: the plug-in whose entry owns the
// method and the event it would be sent as.
struct PaymentRoute {
  std::string PluginID;  // empty: the action passes unhandled (cash, or no plug-in stands behind it)
  std::string Event;
  bool Loaded = false;   // a subscriber takes the event; else the plug-in declares it but is not loaded
  // Why the plug-in that owns the method cannot take it now: "switched_off"
  // (its entry or the plug-in itself) or "uninstalled"; "" while it is on.
  // Such a method is never passed unhandled as cash is: the plug-in that
  // took its money is the only one who can say what happened to it.
  std::string Absent;
};

// The route DispatchPaymentEvent takes for entry_key and action, sending
// nothing. A switched-off plug-in's entry routes the action as long as the
// plug-in declares or subscribes it; a removed plug-in's tender routes
// every action.
Result<PaymentRoute> RoutePaymentAction(const Context& ctx, db::Querier& registry, const PaymentBus& bus,
                                        std::string_view entry_key, std::string_view action);

// Publishes the action for the first active payment entry of entry_key that
// has a trigger event, adding "plugin_id" to payload (an object, changed in
// place), under event_id when it is not empty. Blocks for as long as a
// blocking event's handler runs; ctx bounds the wait. A plug-in that declares
// the action but is not loaded, is switched off or is uninstalled is not
// run: the error carries a HandlerNotRunError ("not_loaded", "switched_off",
// "uninstalled").
DispatchOutcome DispatchPaymentEvent(const Context& ctx, db::Querier& registry, PaymentBus& bus,
                                     std::string_view entry_key, std::string_view action, std::string_view event_id,
                                     nlohmann::json& payload);

}  // namespace cv::payments
