#pragma once
// The import screens' routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The import asks for the sale services: their payment bus (the stock it
// adds) and the table sessions' baskets (an imported photo shows in them).

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::importscreens {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family);

}  // namespace cv::pages::importscreens
