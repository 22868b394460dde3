/*
 * Turns the built-in icon library into the nested template value the icon picker draws. It first
 * collects the distinct group names, then goes through the library again for each group and
 * gathers the icons that belong to it. As the names come from the icons themselves, no group ends
 * up empty.
 */
#include "internal/pages/icon_picker.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/iconid/icon_library.h"

namespace cv::pages {

namespace {

// The library's group order is the order its icons first appear in.
std::vector<std::string> groupOrder() {
  std::vector<std::string> out;
  for (const auto& icon : iconid::Library()) {
    if (std::find(out.begin(), out.end(), icon.Group) == out.end()) out.push_back(icon.Group);
  }
  return out;
}

}  // namespace

tmpl::Value pickerGroupsValue() {
  tmpl::List groups;
  for (const auto& group : groupOrder()) {
    tmpl::List icons;
    for (const auto& icon : iconid::Library()) {
      if (icon.Group != group) continue;
      // The icon's own key is the first search word: key "cup" with keywords "tea" and "hot" gives
      // "cup tea hot".
      std::string words = icon.Key;
      for (const auto& w : icon.Keywords) words += " " + w;
      icons.push_back(tmpl::Map{{"Key", tmpl::Value(icon.Key)},
                                {"ID", tmpl::Value(icon.ID)},
                                {"Path", tmpl::Value(std::string(iconid::kLibraryAssetPrefix) + icon.Key + ".svg")},
                                {"I18nKey", tmpl::Value("catalog.builtin_icon." + icon.Key)},
                                {"Group", tmpl::Value(group)},
                                {"Keywords", tmpl::Value(std::move(words))}});
    }
    groups.push_back(tmpl::Map{{"Key", tmpl::Value(group)},
                               {"I18nKey", tmpl::Value("catalog.builtin_icon.group." + group)},
                               {"Icons", tmpl::Value(std::move(icons))}});
  }
  return tmpl::Value(std::move(groups));
}

}  // namespace cv::pages
