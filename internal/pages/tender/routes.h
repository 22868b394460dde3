#pragma once
// The tender's routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The tender asks for the sale services (the fiscal gate and the signer);
// every family for their payment plug-ins and readers.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::tender {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family);

}  // namespace cv::pages::tender
