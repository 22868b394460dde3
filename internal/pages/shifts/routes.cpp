/*
 * Names the route families of the shift screens in one table and lets registerFamily work on it
 * for the family asked for, passing its answer back.
 */
#include "internal/pages/shifts/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/shifts/no_sale.h"
#include "internal/pages/shifts/shifts_api.h"
#include "internal/pages/shifts/shifts_page.h"

namespace cv::pages::shifts {

namespace {

// A registrar fits here only if it takes the router, Deps and SaleServices, as registerNoSaleAPI
// does.
constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerNoSaleAPI", registerNoSaleAPI},
    {"registerShiftsAPI", registerShiftsAPI},
    {"registerShiftsPage", registerShiftsPage},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, sale);
}

}  // namespace cv::pages::shifts
