#pragma once
// The plain-language texts of the permissions a plug-in declares, shown on
// the plug-ins page and on a plug-in's settings page.

#include <string>
#include <string_view>

namespace cv::pages {

// The message key describing a permission; "" for one without a text. A key
// of a family with a name in it ("net:<host>", "<entity>:read") takes that
// name as its one argument (see permissionDescription).
std::string permissionDescKey(std::string_view permission);
// The description in the locale, or "" when the permission has none.
std::string permissionDescription(std::string_view locale, std::string_view permission);

}  // namespace cv::pages
