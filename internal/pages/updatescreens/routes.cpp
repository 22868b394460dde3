/*
 * Links the names of two route families to the functions that register their routes.
 * registerRoutes hands the table, the router and the services to registerFamily. Both rows take
 * the same arguments, and each lambda passes on only the service set its own function needs.
 */
#include "internal/pages/updatescreens/routes.h"

#include "internal/pages/fleet_services.h"
#include "internal/pages/sale_services.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"

namespace cv::pages::updatescreens {

namespace {

constexpr FamilyRoutesWith<FleetServices, SaleServices> kFamilies[] = {
    {"registerTillUpdateNow",
     [](auth::Router& r, const Deps& d, const FleetServices& links, const SaleServices&) {
       registerTillUpdateNow(r, d, links);
     }},
    {"registerUpdateAPI",
     [](auth::Router& r, const Deps& d, const FleetServices&, const SaleServices& sale) {
       registerUpdateAPI(r, d, sale);
     }},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, const SaleServices& sale,
                    std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, links, sale);
}

}  // namespace cv::pages::updatescreens
