/*
 * Turns what staff tap on an online order into rows of the action store and answers with the
 * order's action block as it stands afterwards. The handlers share one path:
 * channelActionPermitted, then pathOrder, then one write through ChannelOrderActionsRepo, then
 * renderBlock, which reads the order again. A refusal that still has an order to show takes that
 * path too, as a blockAnswer with another status and, for a bad ship or cancel form, the values
 * that were typed. Failures without such an order end in an error page instead. Only queueAction
 * wakes the cloud sync, and only once its row is stored.
 */
#include <algorithm>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "internal/channelorders/shipment.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/channelorders/channel_order_screens.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/status_writer.h"
#include "internal/render/render.h"
#include "platform/http/http.h"

namespace cv::pages::channelorders {

namespace co = ::cv::channelorders;

namespace {

constexpr std::string_view kActionsBlock = "channel_order_actions";

// How an action route ends: with the order's block (or page) as it is now.
// A refusal keeps its status (400 bad input, 403 not on this till, 409
// blocked, 500 not saved), so a caller never reads a refusal as a success;
// htmx swaps the block of any status.
struct blockAnswer {
  int status = 200;  // 200: the change was made
  channelFormState form;
};

// Callers have already passed pathOrder, so an order missing at this second read is answered as
// 500, not 404. An Error is handed on only when the read itself failed; a missing row has none to
// give.
void renderBlock(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view order_id,
                 blockAnswer answer) {
  auto order = co::ChannelOrdersRepo().Get(r.context(), *deps.Db, order_id);
  if (!order || !*order) {
    return render::RenderError(w, r, 500, "channel_orders.error.load_failed",
                               order ? std::optional<Error>() : std::optional<Error>(order.error()));
  }
  const bool fragment = render::IsFragmentSwap(w, r);
  // A plain form post that succeeded is redirected with 303, so the browser fetches the page with
  // GET and a reload does not post the action again. A refusal is rendered directly, since a
  // redirect would lose its status and the typed values.
  if (answer.status == 200 && !fragment) {
    return http::Redirect(w, r, "/channel-orders/" + http::PathEscape(order_id), 303);
  }
  // Only the form is moved out of answer; answer.status is still read below.
  auto data = channelOrderDetailData(r.context(), deps, r, **order, std::move(answer.form));
  if (!data) return render::RenderError(w, r, 500, "channel_orders.error.load_failed", data.error());
  w.header().Set("Cache-Control", "no-store");
  // The status goes out before the first byte, so the type cannot be sniffed from it.
  if (answer.status != 200) w.header().Set("Content-Type", "text/html; charset=utf-8");
  statusWriter sw(w, answer.status);
  tmpl::Value value(std::move(*data));
  if (fragment) return render::RenderBlock(std::string(kChannelOrderDetailPage), std::string(kActionsBlock), std::move(value))(sw, r);
  render::Render(std::string(kChannelOrderDetailPage), std::move(value))(sw, r);
}

// The defaults describe a refusal that belongs to no form: with just a status and a key, Action
// stays empty and no form is re-shown open. A bad carrier instead passes 400, the message key, the
// field, "ship" and the values, which reopens the ship form as it was sent.
blockAnswer refusal(int status, std::string_view key, std::string_view field = {}, std::string_view action = {},
                    channelFormValues values = {}) {
  return {status, {std::string(key), std::string(field), std::string(action), std::move(values)}};
}

// The order of the path, or the error page written and nullopt.
std::optional<co::ChannelOrder> pathOrder(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                          std::string_view id) {
  auto order = co::ChannelOrdersRepo().Get(r.context(), *deps.Db, id);
  if (!order) {
    render::RenderError(w, r, 500, "channel_orders.error.load_failed", order.error());
    return std::nullopt;
  }
  if (!*order) {
    render::RenderError(w, r, 404, "channel_orders.error.not_found");
    return std::nullopt;
  }
  return std::move(**order);
}

// The checks run from the caller to the input: permission, existence of the order, form body, this
// till, then the action's own fields. Nothing is written before Enqueue, so a return ahead of it
// leaves the store unchanged.
void queueAction(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!channelActionPermitted(deps, w, r)) return;
  const std::string id(r.PathValue("id"));
  // Only the existence of the order matters here; the copy is dropped, and whether the action fits
  // the order is left to Enqueue.
  if (!pathOrder(w, r, deps, id)) return;
  if (!r.ParseForm()) return render::RenderError(w, r, 400, "channel_orders.error.save_failed");
  if (!channelActionsHere(r.context(), deps)) {
    if (!render::IsFragmentSwap(w, r)) return render::RenderError(w, r, 403, "channel_orders.error.actions_not_here");
    return renderBlock(w, r, deps, id, refusal(403, "channel_orders.error.actions_not_here"));
  }
  const auto& form = r.post_form();
  const std::string action(form.Get("action"));
  // The values fill channelFormValues by position, so their order must follow that struct. The
  // reason is not trimmed and must match exactly: " fraud" with a leading space is refused below.
  // An unticked checkbox sends nothing, which gives Restock false.
  channelFormValues values{std::string(TrimSpace(form.Get("carrier"))),
                           std::string(TrimSpace(form.Get("tracking_number"))),
                           std::string(TrimSpace(form.Get("tracking_url"))), std::string(form.Get("reason")),
                           form.Get("restock") == "1"};
  const std::string actor = signedInID(r);
  const Time now = clock::Now();

  // At most one of these is filled, by the branch of its action; accept, pick and pack queue with
  // both empty.
  std::optional<co::ChannelShipment> shipment;
  std::optional<co::ChannelCancel> cancel;
  if (action == co::kActionShip) {
    auto problem = co::ValidateShipment(values.Carrier, values.TrackingNumber, values.TrackingURL);
    if (!problem.Field.empty()) {
      return renderBlock(w, r, deps, id, refusal(400, problem.MessageKey, problem.Field, "ship", std::move(values)));
    }
    shipment = co::ChannelShipment{values.Carrier, values.TrackingNumber, values.TrackingURL};
  } else if (action == co::kActionCancel) {
    // The reason is checked against the same array the page builds its choices from, so a reason
    // added there is offered and accepted together.
    if (std::find(std::begin(kChannelCancelReasons), std::end(kChannelCancelReasons), values.Reason) == std::end(kChannelCancelReasons)) {
      return renderBlock(w, r, deps, id,
                         refusal(400, "channel_orders.error.reason_invalid", "reason", "cancel", std::move(values)));
    }
    cancel = co::ChannelCancel{values.Reason, values.Restock};
  } else if (action != co::kActionAccept && action != co::kActionPick && action != co::kActionPack) {
    return renderBlock(w, r, deps, id, refusal(400, "channel_orders.error.action_not_allowed"));
  }

  auto queued = co::ChannelOrderActionsRepo().Enqueue(r.context(), *deps.Db, id, action, actor, shipment, cancel, now);
  if (!queued) {
    const Error& e = queued.error();
    // A known action can still be refused at this point, because Enqueue judges it against the
    // order and not just by its name.
    if (Is(e, co::ErrChannelOrderActionNotAllowed)) {
      return renderBlock(w, r, deps, id, refusal(400, "channel_orders.error.action_not_allowed"));
    }
    // The key is empty because the block carries its own notice for this case, built from
    // BlockedCount and BlockedKey in channelOrderDetailData.
    if (Is(e, co::ErrChannelOrderActionsBlocked)) return renderBlock(w, r, deps, id, refusal(409, ""));
    // The order was there for pathOrder but is gone now, so no block can be drawn and the error
    // page is used.
    if (Is(e, co::ErrChannelOrderNotFound)) return render::RenderError(w, r, 404, "channel_orders.error.not_found");
    logging::L().Warnf("channel order action {} on {} not saved: {}", Quote(action), id, e);
    return renderBlock(w, r, deps, id,
                       refusal(writeErrorStatus(e), writeErrorKey(e, "channel_orders.error.save_failed")));
  }
  // This must stay after the successful Enqueue, so that the agent it wakes can find the new row.
  // CloudSyncNow may be null, in which case the action is simply left queued.
  if (deps.CloudSyncNow) (void)deps.CloudSyncNow->TrySend();  // false when a wake is pending already
  renderBlock(w, r, deps, id, {});
}

// Both ids come from the path, so no form body is parsed. channelActionsHere is not asked: an
// outcome can be dismissed on a till that cannot queue, matching CanDismiss on the page, which
// depends on permissions alone.
void dismissAction(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!channelActionPermitted(deps, w, r)) return;
  const std::string id(r.PathValue("id"));
  if (!pathOrder(w, r, deps, id)) return;
  auto dismissed =
      co::ChannelOrderActionsRepo().Dismiss(r.context(), *deps.Db, id, r.PathValue("action_id"), signedInID(r));
  if (!dismissed) {
    logging::L().Warnf("channel order action dismiss on {} failed: {}", id, dismissed.error());
    const Error& e = dismissed.error();
    return renderBlock(w, r, deps, id,
                       refusal(writeErrorStatus(e), writeErrorKey(e, "channel_orders.error.save_failed")));
  }
  renderBlock(w, r, deps, id, {});
}

void dismissBlocked(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!channelActionPermitted(deps, w, r)) return;
  if (!r.ParseForm()) return render::RenderError(w, r, 400, "channel_orders.error.save_failed");
  // The order id comes from the form because the route has none in its path. It only chooses whose
  // block is answered; DismissBlocked is not given it and is not limited to that order.
  const std::string id(r.post_form().Get("order_id"));
  if (!pathOrder(w, r, deps, id)) return;
  auto dismissed = co::ChannelOrderActionsRepo().DismissBlocked(r.context(), *deps.Db, signedInID(r));
  if (!dismissed) {
    logging::L().Warnf("channel order actions: dismissing the blocked actions failed: {}", dismissed.error());
    const Error& e = dismissed.error();
    return renderBlock(w, r, deps, id,
                       refusal(writeErrorStatus(e), writeErrorKey(e, "channel_orders.error.save_failed")));
  }
  renderBlock(w, r, deps, id, {});
}

}  // namespace

// The routes themselves ask only for a signed-in user; the finer permissions are checked inside
// the handlers. The names in braces must match the PathValue calls above.
void registerChannelOrderActions(auth::Router& router, const Deps& deps) {
  router.Handle("POST /channel-orders/{id}/actions", bindDeps(deps, queueAction), auth::kSignedInRoute);
  router.Handle("POST /channel-orders/{id}/actions/{action_id}/dismiss", bindDeps(deps, dismissAction),
                auth::kSignedInRoute);
  router.Handle("POST /channel-orders/blocked/dismiss", bindDeps(deps, dismissBlocked), auth::kSignedInRoute);
}

}  // namespace cv::pages::channelorders
