#pragma once
// The stock screens' routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The inventory API asks for the sale services' payment bus (the stock moves).

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::stockscreens {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family);

}  // namespace cv::pages::stockscreens
