#pragma once
// The shift screens' routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The shifts API asks for the sale services (the fiscal gate of cash leaving
// the drawer); the no-sale and shift APIs for their payment bus.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::shifts {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family);

}  // namespace cv::pages::shifts
