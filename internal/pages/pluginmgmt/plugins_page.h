#pragma once
// The installed plug-ins page ("/plugins") and the plain-language texts of
// the permissions a plug-in declares.

#include <string>
#include <string_view>

#include "internal/auth/router.h"
#include "internal/pages/deps.h"

namespace cv::pages::pluginmgmt {

// The message key describing a permission; "" for one without a text. A key
// of a family with a name in it ("net:<host>", "<entity>:read") takes that
// name as its one argument (see permissionDescription).
std::string permissionDescKey(std::string_view permission);
// The description in the locale, or "" when the permission has none.
std::string permissionDescription(std::string_view locale, std::string_view permission);

void registerPluginsPage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginmgmt
