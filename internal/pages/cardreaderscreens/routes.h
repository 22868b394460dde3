#pragma once
// The card reader routes, by family: the start's route-family table calls
// registerRoutes once for every family of this package, in the table's order.
// The readers family asks for the fleet services (the phones' reader links)
// and the sale services (the readers' state through their payment plug-ins).

#include <string_view>

#include "internal/pages/route_family.h"

namespace cv::pages::cardreaderscreens {

// Registers this package's part of the family; false when it serves none.
bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, const SaleServices& sale,
                    std::string_view family);

// Installs the readers store over deps' database as the tender's reader seam
// on sale (the plug-in manager's loads import the readers payment plug-ins
// kept in their settings).
void installCardReaders(const Deps& deps, SaleServices& sale);

}  // namespace cv::pages::cardreaderscreens
