#pragma once
// The settings screens' routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::settingscreens {

// Registers this package's part of the family; false when it serves none.
// The settings and setup families ask for the sale services: the money
// settings saved reach the table sessions' baskets.
bool registerRoutes(auth::Router& router, const Deps& deps, const DeviceServices& devices,
                    const PluginServices& plugins, const SaleServices& sale, std::string_view family);

}  // namespace cv::pages::settingscreens
