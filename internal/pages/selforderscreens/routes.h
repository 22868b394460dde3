#pragma once
// The self-order routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// Both families ask for the sale services: the table sessions, and the
// shop's tile grid.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::selforderscreens {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& services, std::string_view family);

}  // namespace cv::pages::selforderscreens
