/*
 * Pairs family names with this package's two register functions; registerRoutes passes the table
 * to registerFamily along with the requested name, so serving a further family takes one more
 * entry here.
 */
#include "internal/pages/stockscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/stockscreens/inventory_page.h"

namespace cv::pages::stockscreens {

namespace {

constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerInventoryAPI", registerInventoryAPI},
    {"registerInventoryPage", registerInventoryPage},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, sale);
}

}  // namespace cv::pages::stockscreens
