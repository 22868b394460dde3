/*
 * Passes a family name to registerFamily together with this package's table, and returns its
 * answer on whether the family was registered.
 */
#include "internal/pages/cardreaderscreens/routes.h"

#include "internal/pages/fleet_services.h"
#include "internal/pages/sale_services.h"

#include "internal/pages/cardreaderscreens/card_readers.h"

namespace cv::pages::cardreaderscreens {

namespace {

// A new family needs a row here to be reachable through registerRoutes.
constexpr FamilyRoutesWith<FleetServices, SaleServices> kFamilies[] = {
    {"registerCardReaders", registerCardReaders},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, const SaleServices& sale,
                    std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, links, sale);
}

}  // namespace cv::pages::cardreaderscreens
