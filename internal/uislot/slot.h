#pragma once
// The navigation slots: the built-in lists of links that the rail, the menu,
// the items screen and the settings screen show, and the amendments through
// which plug-ins hide, reorder, regroup or relabel their entries. Plain values;
// the lists are built once and never change.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::uislot {

// One link of a navigation slot.
struct Entry {
  std::string Key;
  std::string Href;
  std::string LabelKey;
  std::string Icon;
  int Order = 0;
  std::string VisibleIf;      // a visibility key that must hold, or empty
  std::string Group;
  std::string SubtitleKey;
  std::string LabelFallback;  // the label key an amendment replaced
  std::string IconFallback;   // the icon an amendment replaced
  bool InNav = false;
};

// One plug-in's change to one entry of a slot, matched by Key.
struct Amendment {
  std::string PluginID;
  std::string Slot;
  std::string Key;
  bool Hide = false;
  std::optional<int> Order;
  std::string LabelKey;
  std::string Group;
  std::string Icon;
};

// The rail: selling, the menu, the inventory (for those who manage stock) and the orders.
const std::vector<Entry>& CoreRail();

// The menu: the navigation bar's entries (InNav), then the destinations the
// menu screen alone lists; those of the group "menu.group.administration"
// open from the administration panel ("/admin") instead. Keys are the paths.
const std::vector<Entry>& CoreMenu();

// The settings screen's sections: each links to its own card ("#" and its
// key) and is grouped by the label key of its category.
const std::vector<Entry>& CoreSettings();

// A category of the settings screen's sections, in display order.
struct SettingsCategory {
  std::string ID;
  std::string LabelKey;  // also the Group of its sections
  std::string DescKey;
  std::string Icon;
};
const std::vector<SettingsCategory>& SettingsCategories();

// The entries with the amendments applied. Without amendments the result is
// the core list itself, unchanged.
std::vector<Entry> Resolve(std::span<const Entry> core, std::span<const Amendment> amendments);

// The parent of a navigation path: "/menu" gives "/", "/a/b/" gives "/a".
std::string ParentOf(std::string_view path);

}  // namespace cv::uislot
