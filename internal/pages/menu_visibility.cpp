/*
 * Turns menu items into slot entries and decides, for one request, which of them the user may see.
 * menuVisibility answers a key from permissions, plug-in state or the list of administration
 * destinations, and that list is itself filtered through a second menuVisibility. The two call
 * each other, and the filter in visibleAdminEntry is what ends the recursion.
 */
#include "internal/pages/menu_visibility.h"

#include <set>

#include "internal/db/db.h"
#include "internal/pages/authz.h"
#include "internal/pages/fiscal_device_market.h"
#include "internal/pages/deps.h"
#include "internal/pluginreg/plugin_repo.h"

namespace cv::pages {

namespace {

// The pointer leads into the table CoreMenu() returns, so it relies on that table outliving the
// call; null means the key is not a core entry.
const uislot::Entry* coreMenuEntry(std::string_view key) {
  for (const auto& e : uislot::CoreMenu()) {
    if (e.Key == key) return &e;
  }
  return nullptr;
}

// The icon a plug-in's menu item shows when its path is one of these.
std::string fallbackIcon(std::string_view path, const std::string& own) {
  static const std::map<std::string_view, std::string_view> icons = {
      {"/", "shopping-cart"}, {"/inventory", "package"}, {"/catalog", "tag"}, {"/tills", "monitor"}};
  auto it = icons.find(path);
  // The table wins over the plug-in's own icon, which is used only for a path not listed.
  return it == icons.end() ? own : std::string(it->second);
}

bool visibleAdminEntry(const uislot::Entry& e, menuVisibility& vis) {
  // The "administration" test must come before vis.visible(): that key is answered by listing
  // these very entries, so asking for it here would recurse without end. The && order keeps the
  // call last.
  return e.Key != "/admin" && e.VisibleIf != "administration" && e.Group == kAdminMenuGroup && vis.visible(e.VisibleIf);
}

}  // namespace

bool menuVisibility::visible(std::string_view key) {
  static const std::set<std::string_view> permissions = {"settings",           "stock_location_management",
                                                         "catalog_management", "issue_reporting",
                                                         "reports",            "plugin_management",
                                                         "stock_management"};
  if (key.empty()) return true;
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  bool answer = false;
  if (permissions.contains(key)) {
    answer = canPerform(deps_, r_, key);
  } else if (key == "fiscal_device_tr") {
    answer = canPerform(deps_, r_, "settings") && fiscalDeviceMarketActive(r_.context(), deps_);
  } else if (key == "fiscal_register_de") {
    // Going through visible() rather than canPerform() reuses or fills the remembered "settings"
    // answer. The plug-in lookup in the database comes last, so it runs only for a permitted user
    // in a German shop.
    answer = visible("settings") && deps_.CurrentState().Country == "DE" &&
             fiscalRegisterPluginActive(r_.context(), deps_);
  } else if (key == "administration") {
    answer = !visibleAdminEntries(deps_, r_).empty();
  } else {
    return false;  // a plug-in slot without a rule, or an unknown key: asked again next time
  }
  memo_.emplace(std::string(key), answer);
  return answer;
}

bool fiscalRegisterPluginActive(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return false;
  auto active = pluginreg::PluginRepo().PluginActive(ctx, *deps.Db, "com.corvane.tax-de");
  return active && *active;
}

std::vector<uislot::Entry> menuSlotEntries(const std::vector<MenuItem>& items) {
  std::vector<uislot::Entry> out;
  int plugins = 0;
  for (const auto& item : items) {
    if (const auto* core = coreMenuEntry(item.Href)) {
      out.push_back(*core);
      continue;
    }
    // Plug-in entries are numbered from 1000 in menu order, core items not counted: with items
    // core, A, core, B, A gets 1000 and B gets 1001.
    out.push_back({.Key = item.Href,
                   .Href = item.Href,
                   .LabelKey = item.Label,
                   .Icon = fallbackIcon(item.Href, item.Icon),
                   .Order = 1000 + plugins++,
                   .VisibleIf = item.Slot.empty() ? std::string() : "plugin_slot:" + item.Slot});
  }
  for (const auto& e : uislot::CoreMenu()) {
    if (!e.InNav) out.push_back(e);
  }
  return out;
}

std::vector<uislot::Entry> visibleAdminEntries(const Deps& deps, http::Request& r) {
  MenuList menu = deps.MenuSnapshot();
  // Without a snapshot the list still holds the core entries that are outside the navigation bar.
  std::vector<uislot::Entry> entries = menuSlotEntries(menu ? *menu : std::vector<MenuItem>{});
  AmendmentList amendments = deps.MenuAmendmentsSnapshot();
  if (amendments) entries = uislot::Resolve(entries, *amendments);
  menuVisibility vis(deps, r);
  std::vector<uislot::Entry> out;
  for (auto& e : entries) {
    // Without a route table no destination is filtered out as unserved. The entry is moved only
    // after both checks have read it.
    if ((!deps.Routes || deps.Routes->Serves(e.Href)) && visibleAdminEntry(e, vis)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace cv::pages
