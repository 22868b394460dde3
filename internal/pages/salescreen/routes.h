#pragma once
// The sale screen's routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The grid's families (the screen, the designer, the buttons API and the open
// orders) ask for the sale services' tile grid.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::salescreen {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& services, std::string_view family);

}  // namespace cv::pages::salescreen
