#pragma once
// The installed plug-ins page ("/plugins") and the plain-language texts of
// the permissions a plug-in declares.

#include <string>
#include <string_view>

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/permission_texts.h"

namespace cv::pages::pluginmgmt {

// The permission texts live with the shell; the plug-ins page uses them.
using pages::permissionDescKey;
using pages::permissionDescription;

void registerPluginsPage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginmgmt
