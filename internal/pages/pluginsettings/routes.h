#pragma once
// The routes of the plug-in settings and agent proposals screens, by family.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::pluginsettings {

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family);

}  // namespace cv::pages::pluginsettings
