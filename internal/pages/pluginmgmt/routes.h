#pragma once
// The plug-in management routes, by family: the start's route-family table
// calls registerRoutes once for every family of this package.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::pluginmgmt {

bool registerRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins, std::string_view family);

}  // namespace cv::pages::pluginmgmt
