#pragma once
// The settings screen's side navigation and its category tiles for one
// request: the built-in sections with the plug-ins' amendments applied,
// translated, and ordered by category. Holds no state; safe from any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/uislot/slot.h"

namespace cv::settingsnav {

struct Row {
  std::string Key;    // the section's id and its link's anchor
  std::string Label;  // translated
  std::string Group;  // the translated group label; empty without a group
  std::string Cat;    // the category id
  std::string Icon;   // an icon of the built-in set shown before the label; empty for none
};

struct Category {
  std::string ID;
  std::string Label;
  std::string Desc;
  std::string Icon;
};

// The translated, ordered rows of the built-in sections after the amendments.
std::vector<Row> Resolve(std::string_view locale, std::span<const uislot::Amendment> amendments);
// One tile per category the rows use, in their order, and "advanced" always last.
std::vector<Category> Categories(std::string_view locale, std::span<const Row> rows);
// The category id and rank of a group label key: a built-in category's, "advanced"
// for none, else "g-" and the group normalised, ranked just before "advanced".
std::pair<std::string, int> catOf(std::string_view group);
// The entry's label, or its fallback's while the catalogue has no text for the label.
std::string rowLabel(std::string_view locale, const uislot::Entry& entry);

}  // namespace cv::settingsnav
