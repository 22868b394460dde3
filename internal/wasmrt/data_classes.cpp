/*
 * Tells which classes of data an event carries, whether a plug-in is subject to the AI gate, and
 * when a denial is worth a row. EventClassesFor puts a plug-in's own events ahead of the fixed
 * table. An empty list means the event carries no class, while nullopt means the type is unknown,
 * and callers must keep the two apart.
 */
#include "internal/wasmrt/data_classes.h"

#include <algorithm>

#include "internal/pluginreg/permissions_repo.h"
#include "internal/plugins/manifest/installed.h"

namespace cv::wasmrt {

std::optional<std::vector<std::string>> EventDataClasses(std::string_view type) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"sale.completed", {"sales", "customers", "staff"}},
      {"stock.adjusted", {"stock"}},
      {"customer.erased", {"customers"}},
      {"till.drawer.no_sale", {"sales", "staff"}},
      {"shift.opened", {"sales", "staff"}},
      {"shift.closed", {"sales", "staff"}},
      {"catalog.identify", {"catalog"}},
      {"catalog.identify.confirmed", {"catalog"}},
      {"ui.view.ask", {}},
      {"ui.action.ask", {}},
      {"ui.settings.options.ask", {}},
      {"plugin.button.pressed", {}},
      {"agent.action.result", {}},
  };
  auto it = table.find(type);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> EventClassesFor(const std::string& plugin, const eventbus::Event& e) {
  // The dot keeps a plug-in named acme from owning acme2.sync. An unscheduled event at hop 0 is
  // not its own, whatever Publisher says.
  bool own = (e.Scheduled || (e.Hop > 0 && e.Publisher == plugin)) && e.Type.starts_with(plugin + ".");
  if (own) return std::vector<std::string>{};
  return EventDataClasses(e.Type);
}

Result<EventGate> InstalledEventGate(const Context& ctx, db::Querier& q, const std::string& plugin) {
  auto m = plugins::manifest::InstalledManifest(ctx, q, plugin);
  if (!m) return Fail(m.error());
  // An installed manifest settles the answer even when it lacks ai.agent; the permission row is
  // read only when there is no manifest.
  if (*m) {
    const auto& perms = (*m)->Permissions;
    return std::find(perms.begin(), perms.end(), "ai.agent") != perms.end() ? EventGate::kAIAgent : EventGate::kNone;
  }
  auto row = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, q, plugin, "ai.agent");
  if (!row) return Fail(row.error());
  return row->found ? EventGate::kAIAgent : EventGate::kNone;
}

std::pair<bool, int64_t> DenialThrottle::Allow(const std::string& plugin, const std::string& type, Time now) {
  std::lock_guard lk(mu_);
  // The NUL byte keeps the pairs ("a", "bc") and ("ab", "c") apart.
  std::string key = plugin + std::string(1, '\0') + type;
  auto it = at_.find(key);
  // A swallowed denial does not restart the minute: denials at 0, 20, 40 and 61 seconds give
  // {true, 0}, {false, 0} twice, then {true, 2}.
  if (it != at_.end() && now - it->second < std::chrono::seconds(60)) {
    ++n_[key];
    return {false, 0};
  }
  at_[key] = now;
  int64_t n = n_[key];
  n_[key] = 0;
  return {true, n};
}

}  // namespace cv::wasmrt
