/*
 * Answers two questions about a slot's destinations: which core entry has a given key, and whether
 * plug-ins must leave it recognisable. Lookups walk the slot's table from CoreItems here or from
 * slot.h; the protection checks compare with fixed key lists and never consult those tables. A key
 * renamed in a table therefore has to be renamed in its protected list as well, or the protection
 * silently lapses.
 */
#include "internal/uislot/destinations.h"

#include <algorithm>
#include <array>

namespace cv::uislot {
namespace {

std::optional<Entry> find(const std::vector<Entry>& table, std::string_view key) {
  for (const auto& e : table) {
    // Returns a copy, so a caller may change the entry without touching the shared table.
    if (e.Key == key) return e;
  }
  return std::nullopt;
}

template <size_t N>
bool in(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Rows stand in ascending Order, because Resolve sorts only when an amendment sets an order.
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

// True for a listed key only; an unknown key counts as unprotected, so existence has to be checked
// separately with CoreMenuEntry.
bool IsProtectedMenuKey(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "/admin", "/fiscal-register", "/fiscal-device", "/journal", "/settings", "/plugins", "/help", "/report-issue"};
  return in(kKeys, key);
}
bool IsProtectedItemsKey(std::string_view) { return false; }
// The till and the menu: the ways to sell and to reach everything else.
bool IsProtectedRailKey(std::string_view key) {
  static constexpr std::array<std::string_view, 2> kKeys = {"/", "/menu"};
  return in(kKeys, key);
}
bool IsProtectedSettingsKey(std::string_view key) {
  static constexpr std::array<std::string_view, 3> kKeys = {"settings-data", "settings-retention", "settings-all"};
  return in(kKeys, key);
}

}  // namespace cv::uislot
