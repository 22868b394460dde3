#pragma once
// The refund, journal and invoice routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The refund asks for the devices and the sale services (the fiscal gate,
// the signer and the payment plug-ins); the journal for the sale services'
// payment plug-ins and card readers.

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::refunds {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const DeviceServices& devices, const SaleServices& sale,
                    std::string_view family);

}  // namespace cv::pages::refunds
