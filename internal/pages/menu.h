#pragma once
// The navigation menu: the core entries, then the plug-ins' menu entries, and
// the menu keys the operator brought back after a plug-in hid them.

#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::plugins {
class Manager;
}
namespace cv::settings {
class Store;
}

namespace cv::pages {

struct MenuItem {
  std::string Href;
  std::string Label;  // a message key for core entries, the plug-in's label for plug-in entries
  std::string Icon;
  std::string Slot;
  bool operator==(const MenuItem&) const = default;
};

// The core entries shown in the navigation, in their slot order; made once.
const std::vector<MenuItem>& BaseMenu();

// A copy of base, then every plug-in menu entry with a route and a label
// whose route is not one of the core's own.
std::vector<MenuItem> BuildMenu(const std::vector<MenuItem>& base, const plugins::Manager* pm);

// "menu.restored_keys" (a JSON array of texts); empty without a store or when
// the setting is missing, unreadable or damaged.
std::set<std::string, std::less<>> RestoredMenuKeys(const Context& ctx, const settings::Store* store);
// Sorted, as a JSON array; "[]" for none.
Result<std::string> EncodeRestoredMenuKeys(const std::set<std::string, std::less<>>& keys);

}  // namespace cv::pages
