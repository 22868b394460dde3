#pragma once
// The catalogue screens' routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::catalogscreens {

// Registers this package's part of the family; false when it serves none.
// The catalogue's family also asks for the sale services: a new picture
// shows in the table sessions' baskets.
bool registerRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale,
                    std::string_view family);

}  // namespace cv::pages::catalogscreens
