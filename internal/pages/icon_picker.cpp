#include "internal/pages/icon_picker.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/httpx/translate.h"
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

std::string label(std::string_view locale, const iconid::LibraryIcon& icon) {
  const std::string key = "catalog.builtin_icon." + icon.Key;
  for (std::string_view lang : {locale, std::string_view("en")}) {
    if (auto t = httpx::TExact(lang, key); t && !TrimSpace(t->str()).empty()) return t->str();
  }
  std::string plain = icon.Key;
  for (char& c : plain) {
    if (c == '-') c = ' ';
  }
  return plain;
}

}  // namespace

tmpl::Value pickerGroupsValue(std::string_view locale) {
  tmpl::List groups;
  for (const auto& group : groupOrder()) {
    tmpl::List icons;
    for (const auto& icon : iconid::Library()) {
      if (icon.Group != group) continue;
      std::string name = label(locale, icon);
      std::string words = ToLowerASCII(icon.Key + " " + name);
      for (const auto& w : icon.Keywords) words += " " + w;
      icons.push_back(tmpl::Map{{"Key", tmpl::Value(icon.Key)},
                                {"Path", tmpl::Value(std::string(iconid::kLibraryAssetPrefix) + icon.Key + ".svg")},
                                {"Label", tmpl::Value(std::move(name))},
                                {"Words", tmpl::Value(std::move(words))}});
    }
    groups.push_back(tmpl::Map{{"Key", tmpl::Value(group)},
                               {"I18nKey", tmpl::Value("catalog.builtin_icon.group." + group)},
                               {"Icons", tmpl::Value(std::move(icons))}});
  }
  return tmpl::Value(std::move(groups));
}

}  // namespace cv::pages
