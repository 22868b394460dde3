#pragma once
// The data management API's routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The data API asks for the plug-in services and the sale services' payment
// bus (a customer's erasure).

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::dataapi {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale,
                    std::string_view family);

}  // namespace cv::pages::dataapi
