#pragma once
// The staff, sign-in and permission routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The sign-in routes ask for the sale services (the lock parks the sale in
// progress, which tells the signer).

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::staff {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family);

}  // namespace cv::pages::staff
