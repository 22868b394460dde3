/*
 * Serves the list of online orders and the page of one order, and builds the view model that the
 * action routes reuse for their block. The TemplateFields overloads name what templates may read
 * of the records. A page request passes the permission check, loads its records from the repo and
 * fills a map started by pageBase. For one order, channelOrderDetailData adds its queued actions,
 * the steps still open and the totals. The rules on who may act, and on which till, also live
 * here, so the buttons shown and the action routes go by the same tests.
 */
#include <algorithm>
#include <initializer_list>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/channelorders/channel_order_screens.h"
#include "internal/pages/deps.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shell_page.h"
#include "internal/render/render.h"
#include "platform/http/http.h"

namespace cv::channelorders {

// What the templates read of the store's records.
inline void TemplateFields(tmpl::Fields<ChannelOrderLine>& f) {
  // The strings are the names templates use, separate from the C++ members, so changing one means
  // changing the templates that read it. The overloads stand in the namespace of their record
  // type, where argument-dependent lookup searches.
  f("LineID", &ChannelOrderLine::LineID)("SKU", &ChannelOrderLine::SKU)("Name", &ChannelOrderLine::Name)(
      "Qty", &ChannelOrderLine::Qty)("UnitPrice", &ChannelOrderLine::UnitPrice)("Discount", &ChannelOrderLine::Discount)(
      "RefundedQuantity", &ChannelOrderLine::RefundedQuantity)("RestockedQuantity",
                                                               &ChannelOrderLine::RestockedQuantity)(
      "Unmatched", &ChannelOrderLine::Unmatched);
}
// The message key of a status or payment state the screens know; empty for
// any other text a channel sends, which is then shown as sent.
inline std::string knownKey(std::string_view prefix, std::string_view value,
                            std::initializer_list<std::string_view> known) {
  // The match is exact, including case: "packed" with the status prefix gives
  // "channel_orders.status.packed", while "Packed" gives an empty string.
  for (std::string_view k : known) {
    if (k == value) return std::string(prefix) + std::string(value);
  }
  return "";
}
inline void TemplateFields(tmpl::Fields<ChannelOrder>& f) {
  f.Method("StatusKey", [](const ChannelOrder& o) {
    return knownKey("channel_orders.status.", o.Status,
                    {"new", "accepted", "picked", "packed", "shipped", "cancelled", "refunded", "partially_refunded"});
  });
  // Some words, such as "refunded", are both a status and a payment state; the prefix keeps their
  // messages apart.
  f.Method("PaymentKey", [](const ChannelOrder& o) {
    return knownKey("channel_orders.payment.", o.PaymentState,
                    {"pending", "authorized", "paid", "partially_refunded", "refunded", "voided"});
  });
  f("ID", &ChannelOrder::ID)("PluginKey", &ChannelOrder::PluginKey)("OrderNumber", &ChannelOrder::OrderNumber)(
      "ExternalOrderID", &ChannelOrder::ExternalOrderID)("PlacedAt", &ChannelOrder::PlacedAt)(
      "Currency", &ChannelOrder::Currency)("Status", &ChannelOrder::Status)("PaymentState",
                                                                           &ChannelOrder::PaymentState)(
      "Shipping", &ChannelOrder::Shipping)("OrderDiscount", &ChannelOrder::OrderDiscount)(
      "TaxAdded", &ChannelOrder::TaxAdded)("RefundTotal", &ChannelOrder::RefundTotal)("Total", &ChannelOrder::Total)(
      "CustomerCountry", &ChannelOrder::CustomerCountry)("CurrencyMismatch", &ChannelOrder::CurrencyMismatch)(
      "TotalMismatch", &ChannelOrder::TotalMismatch)("LineCount", &ChannelOrder::LineCount)(
      "Lines", &ChannelOrder::Lines)("PendingAction", &ChannelOrder::PendingAction)(
      "RefusedAction", &ChannelOrder::RefusedAction);
}
inline void TemplateFields(tmpl::Fields<ChannelShipment>& f) {
  f("Carrier", &ChannelShipment::Carrier)("TrackingNumber", &ChannelShipment::TrackingNumber)(
      "TrackingURL", &ChannelShipment::TrackingURL);
}

}  // namespace cv::channelorders

namespace cv::pages::channelorders {

inline void TemplateFields(tmpl::Fields<channelActionView>& f) {
  // These reach through the stored action, so templates see one flat record: "Action" here is the
  // name of the action, not the whole ChannelOrderAction that the C++ member of that name holds.
  f.Method("ActionID", [](const channelActionView& v) { return v.Action.ActionID; });
  f.Method("Action", [](const channelActionView& v) { return v.Action.Action; });
  f.Method("State", [](const channelActionView& v) { return v.Action.State; });
  f.Method("Shipment", [](const channelActionView& v) { return v.Action.Shipment; });
  f("ReasonKey", &channelActionView::ReasonKey);
}
inline void TemplateFields(tmpl::Fields<channelFormValues>& f) {
  f("Carrier", &channelFormValues::Carrier)("TrackingNumber", &channelFormValues::TrackingNumber)(
      "TrackingURL", &channelFormValues::TrackingURL)("Reason", &channelFormValues::Reason)(
      "Restock", &channelFormValues::Restock);
}

namespace co = ::cv::channelorders;

namespace {

constexpr int kListLimit = 200;
// Reading the pages needs this permission alone; queueing or dismissing needs it together with
// kActPermission.
constexpr std::string_view kReadPermission = "reports";
constexpr std::string_view kActPermission = "stock_management";
const std::string kListPage = "ui/pages/channel_orders.html";

// Pairs a refusal code with its message key. A code without a row still shows, under the generic
// message, so a new code needs a row only to get a text of its own.
constexpr std::pair<std::string_view, std::string_view> kRefusalKeys[] = {
    {"invalid_transition", "channel_orders.refused.invalid_transition"},
    {"order_cancelled", "channel_orders.refused.order_cancelled"},
    {"order_refunded", "channel_orders.refused.order_refunded"},
    {"already_shipped", "channel_orders.refused.already_shipped"},
    {"stale", "channel_orders.refused.stale"},
    {"connection_revoked", "channel_orders.refused.connection_revoked"},
    {"order_changed", "channel_orders.refused.order_changed"},
    {"unknown_order", "channel_orders.refused.unknown_order"},
    {"invalid_action", "channel_orders.refused.invalid_action"},
};

// The block codes that have a notice of their own; any other reads "generic".
std::string blockedKey(std::string_view code) {
  // Returns a short name, not a full message key. An empty code also reads "generic", so the
  // result does not tell whether anything is blocked; BlockedCount does.
  for (std::string_view known : {"main_till_required", "store_mismatch", "device_credential_required"}) {
    if (code == known) return std::string(known);
  }
  return "generic";
}

// The entries both pages share; callers add their own to the returned map.
tmpl::Map pageBase(const Deps& deps, http::Request& r) {
  return tmpl::Map{{"title", tmpl::Value(l10n::T(l10n::RequestLocale(r), "page.title.channel_orders").str())},
                   {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                   {"menuItems", menuItemsValue(deps)}};
}

void listPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // A false result means requirePage has dealt with the answer, so the handler must not write
  // anything more.
  if (!requirePage(deps, w, r, kReadPermission)) return;
  auto orders = co::ChannelOrdersRepo().List(r.context(), *deps.Db, kListLimit);
  if (!orders) return render::RenderError(w, r, 500, "channel_orders.error.load_failed", orders.error());
  tmpl::Map data = pageBase(deps, r);
  data["Orders"] = tmpl::Value(std::move(*orders));
  renderShellPage(w, r, kListPage, tmpl::Value(std::move(data)));
}

void detailPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kReadPermission)) return;
  auto order = co::ChannelOrdersRepo().Get(r.context(), *deps.Db, r.PathValue("id"));
  if (!order) return render::RenderError(w, r, 500, "channel_orders.error.load_failed", order.error());
  // Two levels are tested: the outer result fails when the read failed (500), the inner optional
  // is empty when no such order exists (404). The order may be dereferenced only after both.
  if (!*order) return render::RenderError(w, r, 404, "channel_orders.error.not_found");
  // The empty form state means no error and no form re-shown open.
  auto data = channelOrderDetailData(r.context(), deps, r, **order, {});
  if (!data) return render::RenderError(w, r, 500, "channel_orders.error.load_failed", data.error());
  // Always the whole page, also to an htmx request: the action block has its own routes.
  w.header().Set("Cache-Control", "no-store");
  render::Render(std::string(kChannelOrderDetailPage), tmpl::Value(std::move(*data)))(w, r);
}

}  // namespace

std::string channelRefusalKey(std::string_view code) {
  for (const auto& [c, key] : kRefusalKeys) {
    if (c == code) return std::string(key);
  }
  return "channel_orders.refused.generic";
}

// A configured main-till address marks this till as a secondary one and ends the check at once.
// The test for a null Cfg has to come before the dereference on the next line.
bool channelActionsHere(const Context& ctx, const Deps& deps) {
  if (!deps.SyncPrimaryURL(ctx).empty() || !deps.Cfg) return false;
  const config::MarketplaceConfig m = enroll::Effective(*deps.Cfg).Marketplace;
  // The values are trimmed first, so a setting of nothing but spaces counts as not set.
  return !TrimSpace(m.EndpointURL).empty() && !TrimSpace(m.StoreID).empty() && !TrimSpace(m.MerchantToken).empty();
}

// The origin is checked before the permissions, so a post from a foreign page gets the same answer
// whatever the user may do. On false the response is already written and the caller just returns.
bool channelActionPermitted(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!sameOriginRequest(r)) {
    render::RenderError(w, r, 403, "channel_orders.error.actions_not_here");
    return false;
  }
  if (!canPerform(deps, r, kReadPermission) || !canPerform(deps, r, kActPermission)) {
    render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  return true;
}

// Serves both the full page and the action block, so the two cannot disagree. A failed read or
// total fails the whole result; callers answer 500 instead of showing an order with parts left
// out.
Result<tmpl::Map> channelOrderDetailData(const Context& ctx, const Deps& deps, http::Request& r,
                                         const co::ChannelOrder& order, channelFormState form) {
  co::ChannelOrderActionsRepo actions;
  auto all = actions.ListForOrder(ctx, *deps.Db, order.ID);
  if (!all) return std::unexpected(all.error());
  // This call takes no order id, unlike ListForOrder above: its count is not tied to this order,
  // and a blocked action elsewhere also closes the actions here.
  auto blocked = actions.Blocked(ctx, *deps.Db);
  if (!blocked) return std::unexpected(blocked.error());

  std::vector<channelActionView> pending, blocked_rows, outcomes;
  std::vector<std::string> pending_names;
  for (auto& a : *all) {
    if (a.State == co::kActionPending) {
      // The name is copied before the action is moved on the next line; swapping the two would
      // read a moved-from string.
      pending_names.push_back(a.Action);
      pending.push_back({std::move(a), ""});
    } else if (a.State == co::kActionBlocked) {
      blocked_rows.push_back({std::move(a), ""});
    } else if (a.State == co::kActionNoted) {
      outcomes.push_back({std::move(a), ""});
    } else if (a.State == co::kActionRefused) {
      // The key is worked out first because the move below empties the action that ResultCode
      // belongs to. Refused actions share the outcomes list with noted ones and differ by this
      // key; a state outside the four tested is not shown.
      std::string key = channelRefusalKey(a.ResultCode);
      outcomes.push_back({std::move(a), std::move(key)});
    }
  }

  // Permission alone decides about dismissing, whereas acting also needs nothing blocked and the
  // right till. This keeps dismissing possible while a block is in force, which is when it is
  // needed.
  const bool may = canPerform(deps, r, kReadPermission) && canPerform(deps, r, kActPermission);
  const bool can_act = may && blocked->Count == 0 && channelActionsHere(ctx, deps);
  tmpl::List forward;
  std::string next_step;
  bool can_ship = false, can_cancel = false;
  if (can_act) {
    // Actions already waiting are passed in too, so the choice takes account of what is queued and
    // not just of the stored status. If the answer were pick, ship, cancel, next_step would be
    // pick, forward would hold pick alone, and both flags would be true. With ship and cancel
    // only, next_step is ship and forward stays empty.
    for (const std::string& a : co::ChannelOrderAllowedActions(order.Status, order.FulfilmentRank, pending_names)) {
      if (a != co::kActionCancel && next_step.empty()) next_step = a;
      if (a == co::kActionShip) {
        can_ship = true;
      } else if (a == co::kActionCancel) {
        can_cancel = true;
      } else {
        forward.push_back(tmpl::Value(a));
      }
    }
  }
  // A fresh cancel form starts ticked; a re-shown one keeps what was sent.
  if (form.Action != co::kActionCancel) form.Values.Restock = true;

  bool any_discount = false;
  // One line with a discount is enough: 0, 150, 0 gives true. The flag looks at the lines
  // themselves and does not depend on their sum.
  for (const auto& l : order.Lines) any_discount = any_discount || l.Discount != 0;
  // Both totals come back as results that can fail, so they are checked before being dereferenced
  // into the map.
  auto line_discounts = order.LineDiscountTotal();
  if (!line_discounts) return std::unexpected(line_discounts.error());
  auto items_subtotal = order.ItemsSubtotal();
  if (!items_subtotal) return std::unexpected(items_subtotal.error());

  tmpl::List reasons;
  for (std::string_view reason : kChannelCancelReasons) reasons.push_back(tmpl::Value(std::string(reason)));

  tmpl::Map data = pageBase(deps, r);
  // The order is copied, since it is the caller's and const; the local lists are moved.
  data["Order"] = tmpl::Value(order);
  data["Pending"] = tmpl::Value(std::move(pending));
  // These rows belong to this order, while BlockedCount below is the wider figure, so the list can
  // be empty although the count is above zero.
  data["Blocked"] = tmpl::Value(std::move(blocked_rows));
  data["Outcomes"] = tmpl::Value(std::move(outcomes));
  data["BlockedCount"] = tmpl::Value(blocked->Count);
  data["BlockedKey"] = tmpl::Value(blockedKey(blocked->Code));
  // With CanAct false, Forward and NextStep are empty and CanShip and CanCancel are false, since
  // the loop that fills them did not run.
  data["CanAct"] = tmpl::Value(can_act);
  data["CanDismiss"] = tmpl::Value(may);
  data["Forward"] = tmpl::Value(std::move(forward));
  data["NextStep"] = tmpl::Value(next_step);
  data["CanShip"] = tmpl::Value(can_ship);
  data["CanCancel"] = tmpl::Value(can_cancel);
  data["CancelReasons"] = tmpl::Value(std::move(reasons));
  data["FormError"] = tmpl::Value(form.Error);
  data["FormField"] = tmpl::Value(form.Field);
  data["FormAction"] = tmpl::Value(form.Action);
  data["Form"] = tmpl::Value(std::move(form.Values));
  data["HasLineDiscounts"] = tmpl::Value(any_discount);
  data["LineDiscountTotal"] = tmpl::Value(*line_discounts);
  data["ItemsSubtotal"] = tmpl::Value(*items_subtotal);
  return data;
}

// Also registers the action routes, so a caller that uses this must not call
// registerChannelOrderActions again for the same router.
void registerChannelOrdersPage(auth::Router& router, const Deps& deps) {
  router.Handle("GET /channel-orders", bindDeps(deps, listPage), auth::kSignedInRoute);
  router.Handle("GET /channel-orders/{id}", bindDeps(deps, detailPage), auth::kSignedInRoute);
  registerChannelOrderActions(router, deps);
}

}  // namespace cv::pages::channelorders
