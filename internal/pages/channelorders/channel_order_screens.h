#pragma once
// The online orders: the list, the page of one order with its lines and
// totals, and the action block where staff on the main till queue what goes
// back to the sales channel. A tap never calls the network and never changes
// the order: it queues the action (ChannelOrderActionsRepo, which writes the
// audit row) and wakes the cloud sync agent; the status changes only when
// the cloud's answer or a newer revision arrives. Handlers hold nothing
// between requests and may run on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pages {
struct Deps;
}

namespace cv::pages::channelorders {

// The detail page's file; its block "channel_order_actions" is what the action routes answer.
inline constexpr std::string_view kChannelOrderDetailPage = "ui/pages/channel_order_detail.html";
// The reasons a cancel may give, in the order the form lists them.
inline constexpr std::string_view kChannelCancelReasons[] = {"customer_request", "out_of_stock", "fraud", "other"};

// A queued action as the page shows it: ReasonKey is the message key of a
// refusal ("channel_orders.refused.*"), empty for the other states.
struct channelActionView {
  ::cv::channelorders::ChannelOrderAction Action;
  std::string ReasonKey;
};

// What the ship and cancel forms sent, re-shown when they are refused.
struct channelFormValues {
  std::string Carrier;
  std::string TrackingNumber;
  std::string TrackingURL;
  std::string Reason;
  bool Restock = false;
};

// The message key under a refusal of the shop's code; "channel_orders.refused.generic"
// for a code it does not know.
std::string channelRefusalKey(std::string_view code);

// Registers the list and the page of one order, then the action routes.
void registerChannelOrdersPage(auth::Router& router, const Deps& deps);
// The three action routes: queue, dismiss one outcome, dismiss the blocked actions.
void registerChannelOrderActions(auth::Router& router, const Deps& deps);

// True only on a main till enrolled with the cloud: no main-till address
// ("sync.primary_url") and an effective cloud configuration with endpoint,
// store id and merchant token.
bool channelActionsHere(const Context& ctx, const Deps& deps);
// The same-origin rule (else 403 "channel_orders.error.actions_not_here"),
// then the permissions "reports" and "stock_management" (else 403
// "common.error.manager_or_admin_required"); a refusal is written here.
bool channelActionPermitted(const Deps& deps, http::ResponseWriter& w, http::Request& r);

// The view model of the detail page and of its action block; form_action
// names the form re-shown open ("ship", "cancel" or empty).
struct channelFormState {
  std::string Error;   // message key, or empty
  std::string Field;   // "carrier", "tracking_number", "tracking_url", "reason", or empty
  std::string Action;  // "ship", "cancel", or empty
  channelFormValues Values;
};
Result<tmpl::Map> channelOrderDetailData(const Context& ctx, const Deps& deps, http::Request& r,
                                         const ::cv::channelorders::ChannelOrder& order, channelFormState form);

}  // namespace cv::pages::channelorders
