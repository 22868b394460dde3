/*
 * Builds the navigation menu from a fixed core list and the plug-in manager's entries, and
 * converts the restored menu keys between a stored JSON array and a sorted set. BuildMenu works on
 * a copy of the base it is given, so the shared BaseMenu list stays unchanged. Reading the keys
 * answers bad data with an empty set, while encoding them reports a failure to the caller.
 */
#include "internal/pages/menu.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/plugins/manager.h"
#include "internal/plugins/reserved_routes.h"
#include "internal/settings/store.h"

namespace cv::pages {

const std::vector<MenuItem>& BaseMenu() {
  static const std::vector<MenuItem> base = [] {
    // The core menu slot's entries that the navigation shows.
    static constexpr std::pair<std::string_view, std::string_view> kEntries[] = {
        {"/designer", "nav.designer"}, {"/shifts", "nav.shifts"},     {"/journal", "nav.journal"},
        {"/orders", "nav.orders"},     {"/reports", "nav.reports"},   {"/settings", "nav.settings"},
        {"/plugins", "nav.plugins"},   {"/items", "nav.items"},
    };
    std::vector<MenuItem> out;
    // Core items leave Icon and Slot empty; BuildMenu fills those for plug-in items.
    for (auto [href, label] : kEntries) out.push_back({std::string(href), std::string(label), {}, {}});
    return out;
  }();
  return base;
}

std::vector<MenuItem> BuildMenu(const std::vector<MenuItem>& base, const plugins::Manager* pm) {
  std::vector<MenuItem> menu = base;
  if (!pm) return menu;
  for (const plugins::MenuPlugin& p : pm->MenuPlugins()) {
    if (p.Route.empty() || p.Label.empty() || plugins::ReservedPageRoutePrefix(p.Route)) continue;
    menu.push_back({p.Route, p.Label, p.Icon, p.Slot});
  }
  return menu;
}

std::set<std::string, std::less<>> RestoredMenuKeys(const Context& ctx, const settings::Store* store) {
  std::set<std::string, std::less<>> keys;
  if (!store) return keys;
  auto v = store->Get(ctx, "menu.restored_keys");
  if (!v || !*v || TrimSpace(**v).empty()) return keys;
  // With exceptions switched off, text that is not JSON parses to a discarded value, which
  // is_array() turns away just as it does an object or a number.
  auto parsed = nlohmann::json::parse(**v, nullptr, false);
  if (!parsed.is_array()) return keys;
  for (const auto& member : parsed) {
    // One member that is not a text voids the whole list: ["/items", 3] gives an empty set, not
    // {"/items"}.
    if (!member.is_string()) return {};
    keys.insert(member.get<std::string>());
  }
  return keys;
}

Result<std::string> EncodeRestoredMenuKeys(const std::set<std::string, std::less<>>& keys) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& k : keys) out.push_back(k);
  // dump() throws on a text that is not valid UTF-8, so the exception is turned into a failed
  // Result here.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("encode restored menu keys: ") + e.what()));
  }
}

}  // namespace cv::pages
