#pragma once
// The built-in icon suggester and the icon picker's groups in the shop's
// staff languages ("store.staff_locales"), with each language's own icon
// labels from the published message catalogue. Both are built per call from
// the current settings; the results are the caller's own.

#include <string>
#include <string_view>
#include <vector>

#include "catimport/iconmatch/icon_matcher.h"

namespace cv {
class Context;
}
namespace cv::settings {
class Store;
}
namespace cv::tmpl {
class Value;
}

namespace cv::pages {

// The shop's languages, the default one first. Without a store, or when the
// setting cannot be read (logged with the tag), the default language alone.
std::vector<std::string> shopLanguages(const Context& ctx, const settings::Store* settings, std::string_view tag);

// Suggests an item's icon from its name, then its category.
iconmatch::IconMatcher ShopIconMatcher(const Context& ctx, const settings::Store* settings);
// The icon picker's groups, searchable by the labels in the shop's languages.
std::vector<iconmatch::BuiltinIconGroup> ShopPickerIconGroups(const Context& ctx, const settings::Store* settings);
// The groups as page data: each {Key, I18nKey, Icons}, each icon {Key, ID,
// Path, I18nKey, Group, Keywords}.
tmpl::Value iconGroupsValue(const std::vector<iconmatch::BuiltinIconGroup>& groups);

}  // namespace cv::pages
