#include "internal/uislot/destinations.h"

#include <algorithm>
#include <array>

namespace cv::uislot {
namespace {

std::optional<Entry> find(const std::vector<Entry>& table, std::string_view key) {
  for (const auto& e : table) {
    if (e.Key == key) return e;
  }
  return std::nullopt;
}

template <size_t N>
bool in(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

const std::vector<Entry>& CoreMenu() {
  static const std::vector<Entry> menu = {
      {.Key = "/designer",
       .Href = "/designer",
       .LabelKey = "nav.designer",
       .Icon = "palette",
       .Order = 100,
       .VisibleIf = "catalog_management",
       .InNav = true},
      {.Key = "/shifts", .Href = "/shifts", .LabelKey = "nav.shifts", .Icon = "clock", .Order = 200, .InNav = true},
      {.Key = "/journal",
       .Href = "/journal",
       .LabelKey = "nav.journal",
       .Icon = "book-open",
       .Order = 300,
       .InNav = true},
      {.Key = "/orders", .Href = "/orders", .LabelKey = "nav.orders", .Icon = "bell", .Order = 400, .InNav = true},
      {.Key = "/reports",
       .Href = "/reports",
       .LabelKey = "nav.reports",
       .Icon = "chart-column",
       .Order = 500,
       .VisibleIf = "reports",
       .InNav = true},
      {.Key = "/settings",
       .Href = "/settings",
       .LabelKey = "nav.settings",
       .Icon = "settings",
       .Order = 600,
       .VisibleIf = "settings",
       .InNav = true},
      {.Key = "/plugins",
       .Href = "/plugins",
       .LabelKey = "nav.plugins",
       .Icon = "puzzle",
       .Order = 700,
       .VisibleIf = "plugin_management",
       .InNav = true},
      {.Key = "/items",
       .Href = "/items",
       .LabelKey = "nav.items",
       .Icon = "tag",
       .Order = 800,
       .VisibleIf = "catalog_management",
       .InNav = true},
      {.Key = "/open-orders",
       .Href = "/open-orders",
       .LabelKey = "open_orders.title",
       .Icon = "monitor",
       .Order = 1900},
      {.Key = "/channel-orders",
       .Href = "/channel-orders",
       .LabelKey = "channel_orders.title",
       .Icon = "download",
       .Order = 1950,
       .VisibleIf = "reports"},
      {.Key = "/help", .Href = "/help", .LabelKey = "nav.help", .Icon = "help", .Order = 2000},
      {.Key = "/users",
       .Href = "/users",
       .LabelKey = "users.title",
       .Icon = "users",
       .Order = 2100,
       .VisibleIf = "settings"},
      {.Key = "/vouchers",
       .Href = "/vouchers",
       .LabelKey = "vouchers.title",
       .Icon = "gift",
       .Order = 2150,
       .VisibleIf = "settings"},
      {.Key = "/kitchen-stations",
       .Href = "/kitchen-stations",
       .LabelKey = "kitchenstations.title",
       .Icon = "chef-hat",
       .Order = 2200,
       .VisibleIf = "settings"},
      {.Key = "/bluetooth-devices",
       .Href = "/bluetooth-devices",
       .LabelKey = "bluetoothdevices.title",
       .Icon = "bluetooth",
       .Order = 2300,
       .VisibleIf = "settings"},
      {.Key = "/tables",
       .Href = "/tables",
       .LabelKey = "tables.title",
       .Icon = "utensils-crossed",
       .Order = 2400,
       .VisibleIf = "settings"},
      {.Key = "/report-issue",
       .Href = "/report-issue",
       .LabelKey = "issuereport.title",
       .Icon = "bug",
       .Order = 2500,
       .VisibleIf = "issue_reporting"},
      {.Key = "/admin",
       .Href = "/admin",
       .LabelKey = "menu.group.administration",
       .Icon = "lock",
       .Order = 2550,
       .VisibleIf = "administration"},
      {.Key = "/country-settings",
       .Href = "/country-settings",
       .LabelKey = "countrysettings.title",
       .Icon = "flag",
       .Order = 2600,
       .VisibleIf = "settings",
       .Group = "menu.group.administration"},
      {.Key = "/translations",
       .Href = "/translations",
       .LabelKey = "translations.title",
       .Icon = "globe",
       .Order = 2700,
       .VisibleIf = "settings",
       .Group = "menu.group.administration"},
      {.Key = "/fiscal-register",
       .Href = "/fiscal-register",
       .LabelKey = "fiscalregister.title",
       .Icon = "clipboard-list",
       .Order = 2800,
       .VisibleIf = "fiscal_register_de",
       .Group = "menu.group.administration"},
      {.Key = "/fiscal-device",
       .Href = "/fiscal-device",
       .LabelKey = "fiscaldevice.title",
       .Icon = "receipt",
       .Order = 2900,
       .VisibleIf = "fiscal_device_tr",
       .Group = "menu.group.administration"},
      {.Key = "/locations",
       .Href = "/locations",
       .LabelKey = "locations.title",
       .Icon = "map-pin",
       .Order = 3000,
       .VisibleIf = "stock_location_management",
       .Group = "menu.group.administration"},
      {.Key = "/registers",
       .Href = "/registers",
       .LabelKey = "registers.title",
       .Icon = "calculator",
       .Order = 3100,
       .VisibleIf = "stock_location_management",
       .Group = "menu.group.administration"},
  };
  return menu;
}

const std::vector<Entry>& CoreItems() {
  static const std::vector<Entry> items = {
      {.Key = "/catalog",
       .Href = "/catalog",
       .LabelKey = "nav.catalog",
       .Order = 100,
       .SubtitleKey = "items.library.subtitle"},
      {.Key = "/categories",
       .Href = "/categories",
       .LabelKey = "items.categories.name",
       .Order = 200,
       .SubtitleKey = "items.categories.subtitle"},
      {.Key = "/inventory",
       .Href = "/inventory",
       .LabelKey = "items.inventory.name",
       .Order = 300,
       .SubtitleKey = "items.inventory.subtitle"},
      {.Key = "/modifiers",
       .Href = "/modifiers",
       .LabelKey = "items.modifiers.name",
       .Order = 400,
       .SubtitleKey = "items.modifiers.subtitle"},
      {.Key = "/catalog/option-sets",
       .Href = "/catalog/option-sets",
       .LabelKey = "items.option_sets.name",
       .Order = 500,
       .SubtitleKey = "items.option_sets.subtitle"},
  };
  return items;
}

std::optional<Entry> CoreMenuEntry(std::string_view key) { return find(CoreMenu(), key); }
std::optional<Entry> CoreItemsEntry(std::string_view key) { return find(CoreItems(), key); }
std::optional<Entry> CoreRailEntry(std::string_view key) { return find(CoreRail(), key); }
std::optional<Entry> CoreSettingsEntry(std::string_view key) { return find(CoreSettings(), key); }

bool IsProtectedMenuKey(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "/admin", "/fiscal-register", "/fiscal-device", "/journal", "/settings", "/plugins", "/help", "/report-issue"};
  return in(kKeys, key);
}
bool IsProtectedItemsKey(std::string_view) { return false; }
bool IsProtectedRailKey(std::string_view key) {
  static constexpr std::array<std::string_view, 2> kKeys = {"/", "/menu"};
  return in(kKeys, key);
}
bool IsProtectedSettingsKey(std::string_view key) {
  static constexpr std::array<std::string_view, 3> kKeys = {"settings-data", "settings-retention", "settings-all"};
  return in(kKeys, key);
}

}  // namespace cv::uislot
