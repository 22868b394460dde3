#include "internal/payments/event_dispatch.h"

#include <nlohmann/json.hpp>

#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/entry_views_repo.h"

namespace cv::payments {

std::string ActionEventName(std::string_view trigger_event, std::string_view action) {
  constexpr std::string_view kRequested = ".requested";
  std::string_view base = trigger_event;
  if (base.ends_with(kRequested)) base.remove_suffix(kRequested.size());
  return fmt::format("{}.{}", base, action);
}

DispatchOutcome DispatchPaymentEvent(const Context& ctx, db::Querier& registry, PaymentBus& bus,
                                     std::string_view entry_key, std::string_view action, std::string_view event_id,
                                     nlohmann::json& payload) {
  DispatchOutcome out;
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, registry);
  if (!entries) {
    out.Err = Errorw(fmt::format("payment gate: payment-entries lookup for \"{}\": {}", entry_key, entries.error()),
                     {entries.error()});
    return out;
  }
  for (const auto& e : *entries) {
    if (e.EntryKey != entry_key || e.TriggerEvent.empty()) continue;
    std::string event = ActionEventName(e.TriggerEvent, action);
    if (bus.HasSubscribers(event)) {
      payload["plugin_id"] = e.PluginID;
      out.Handled = true;
      std::string body;
      try {
        body = payload.dump();
      } catch (const nlohmann::json::exception& ex) {
        out.Err = Errorf("publish {}: payload: {}", event, ex.what());
        return out;
      }
      auto answer = event_id.empty() ? bus.Publish(ctx, event, body) : bus.PublishWithID(ctx, event, event_id, body);
      if (!answer) {
        out.Err = answer.error();
      } else {
        out.Answer = std::move(*answer);
      }
      return out;
    }
    auto declared = pluginreg::PluginEntriesRepo().HasActiveHook(ctx, registry, e.PluginID, event);
    if (!declared) {
      out.Err = Errorw(fmt::format("payment gate: hook lookup for \"{}\": {}", event, declared.error()),
                       {declared.error()});
    } else if (*declared) {
      out.Err = Errorf("payment gate: plugin {} declares {} but is not loaded", e.PluginID, event);
    }
    return out;
  }
  return out;
}

}  // namespace cv::payments
