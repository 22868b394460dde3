/*
 * Turns a payment method's key and an action into an event, finds the plug-in that must take it
 * and publishes to it. RoutePaymentAction decides from the registry and the bus without sending,
 * and turns to absentRoute when no listed entry fits. DispatchPaymentEvent then acts on the route:
 * an empty PluginID passes unhandled, an absent or unloaded plug-in becomes an error, and the rest
 * is published.
 */
#include "internal/payments/event_dispatch.h"

#include <nlohmann/json.hpp>

#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/tenders_repo.h"

namespace cv::payments {

// A trigger without the suffix is kept whole: "cardpay" and "refund" give "cardpay.refund". An
// empty trigger would give ".refund", so callers rule it out first.
std::string ActionEventName(std::string_view trigger_event, std::string_view action) {
  constexpr std::string_view kRequested = ".requested";
  std::string_view base = trigger_event;
  if (base.ends_with(kRequested)) base.remove_suffix(kRequested.size());
  return fmt::format("{}.{}", base, action);
}

namespace {

// No plug-in that is on serves the method: one switched off or removed may
// still own it.
Result<PaymentRoute> absentRoute(const Context& ctx, db::Querier& registry, const PaymentBus& bus,
                                 std::string_view entry_key, std::string_view action) {
  // Two layers: a failed lookup, and a lookup that found no owner.
  auto absent = pluginreg::PluginTendersRepo().AbsentPaymentPluginOf(ctx, registry, entry_key);
  if (!absent) {
    return Fail(Errorw(fmt::format("payment gate: owner lookup for \"{}\": {}", entry_key, absent.error()),
                       {absent.error()}));
  }
  if (!*absent) return PaymentRoute{};
  // Tested before the trigger and the hooks, so a removed plug-in blocks every action, whatever it
  // once declared.
  if ((*absent)->Removed) return PaymentRoute{.PluginID = (*absent)->PluginID, .Absent = "uninstalled"};
  if ((*absent)->TriggerEvent.empty()) return PaymentRoute{};
  std::string event = ActionEventName((*absent)->TriggerEvent, action);
  // A live subscription is enough by itself; the registry is asked only without one.
  if (!bus.HasSubscribers(event)) {
    auto declared = pluginreg::PluginEntriesRepo().HasActiveHook(ctx, registry, (*absent)->PluginID, event);
    if (!declared) {
      return Fail(Errorw(fmt::format("payment gate: hook lookup for \"{}\": {}", event, declared.error()),
                         {declared.error()}));
    }
    // Not a step it ever took: the action passes as it would while it is on.
    if (!*declared) return PaymentRoute{};
  }
  return PaymentRoute{.PluginID = (*absent)->PluginID, .Event = std::move(event), .Absent = "switched_off"};
}

}  // namespace

Result<PaymentRoute> RoutePaymentAction(const Context& ctx, db::Querier& registry, const PaymentBus& bus,
                                        std::string_view entry_key, std::string_view action) {
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, registry);
  if (!entries) {
    return Fail(Errorw(fmt::format("payment gate: payment-entries lookup for \"{}\": {}", entry_key, entries.error()),
                       {entries.error()}));
  }
  for (const auto& e : *entries) {
    // An entry without a trigger is skipped, not final, so a later entry of the same key can still
    // serve.
    if (e.EntryKey != entry_key || e.TriggerEvent.empty()) continue;
    std::string event = ActionEventName(e.TriggerEvent, action);
    if (bus.HasSubscribers(event)) return PaymentRoute{.PluginID = e.PluginID, .Event = std::move(event), .Loaded = true};
    auto declared = pluginreg::PluginEntriesRepo().HasActiveHook(ctx, registry, e.PluginID, event);
    if (!declared) {
      return Fail(Errorw(fmt::format("payment gate: hook lookup for \"{}\": {}", event, declared.error()),
                         {declared.error()}));
    }
    // Ends the search: neither a later entry of this key nor absentRoute is tried.
    if (!*declared) return PaymentRoute{};
    return PaymentRoute{.PluginID = e.PluginID, .Event = std::move(event)};
  }
  return absentRoute(ctx, registry, bus, entry_key, action);
}

DispatchOutcome DispatchPaymentEvent(const Context& ctx, db::Querier& registry, PaymentBus& bus,
                                     std::string_view entry_key, std::string_view action, std::string_view event_id,
                                     nlohmann::json& payload) {
  DispatchOutcome out;
  auto route = RoutePaymentAction(ctx, registry, bus, entry_key, action);
  // A failed lookup must not look like cash, so it is reported as an error with Handled still
  // false.
  if (!route) {
    out.Err = route.error();
    return out;
  }
  if (route->PluginID.empty()) return out;
  // Must come before the Loaded check: absent routes also have Loaded false and would be reported
  // as "not_loaded".
  if (!route->Absent.empty()) {
    out.Err = Errorf("payment gate: plugin {} is {}", route->PluginID,
                     route->Absent == "uninstalled" ? "uninstalled" : "switched off")
                  .WithDetail(HandlerNotRunError{route->PluginID, route->Absent});
    return out;
  }
  if (!route->Loaded) {
    out.Err = Errorf("payment gate: plugin {} declares {} but is not loaded", route->PluginID, route->Event)
                  .WithDetail(HandlerNotRunError{route->PluginID, "not_loaded"});
    return out;
  }
  // Written only once the plug-in can be reached, so a refused action leaves the caller's payload
  // unchanged, and before dump so the handler sees it.
  payload["plugin_id"] = route->PluginID;
  // Set ahead of serialising and publishing, so a failure in either still counts as handled and is
  // not taken for cash.
  out.Handled = true;
  std::string body;
  try {
    // dump throws on strings that are not valid UTF-8.
    body = payload.dump();
  } catch (const nlohmann::json::exception& ex) {
    out.Err = Errorf("publish {}: payload: {}", route->Event, ex.what());
    return out;
  }
  auto answer = event_id.empty() ? bus.Publish(ctx, route->Event, body)
                                 : bus.PublishWithID(ctx, route->Event, event_id, body);
  if (!answer) {
    out.Err = answer.error();
  } else {
    out.Answer = std::move(*answer);
  }
  return out;
}

}  // namespace cv::payments
