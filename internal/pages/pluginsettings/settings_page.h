#pragma once
// A plug-in's settings page ("/plugins/{id}/settings") and its save
// ("POST /api/plugins/{id}/settings").

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::pluginsettings {

void registerPluginSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginsettings
