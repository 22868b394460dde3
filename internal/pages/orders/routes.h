#pragma once
// The order board and order tracking routes, by family: the start's
// route-family table calls registerRoutes once for every family of this
// package, in the table's order.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::orders {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& services, std::string_view family);

}  // namespace cv::pages::orders
