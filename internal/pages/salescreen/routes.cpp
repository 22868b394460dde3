/*
 * Looks up one route family by its name and runs the function that registers it, passing on the
 * dependencies and the sale services.
 */
#include "internal/pages/salescreen/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/salescreen/buttons_api.h"
#include "internal/pages/salescreen/designer_page.h"
#include "internal/pages/salescreen/hold_api.h"
#include "internal/pages/salescreen/index_page.h"
#include "internal/pages/salescreen/open_orders.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/salescreen/suggestions.h"

namespace cv::pages::salescreen {

namespace {

// Names are matched as text at run time, so a misspelled one still compiles and its routes are
// simply not registered. A function may take the sale services or leave them out:
// registerSuggestions has only the router and deps as parameters and still fits the table.
constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerIndex", registerIndex},
    {"registerDesigner", registerDesigner},
    {"registerButtonsAPI", registerButtonsAPI},
    {"registerDesignerCategoriesAPI", registerDesignerCategoriesAPI},
    {"registerPOSAPI", registerPOSAPI},
    {"registerHoldAPI", registerHoldAPI},
    {"registerOpenOrders", registerOpenOrders},
    {"registerOpenOrdersBadge", registerOpenOrdersBadge},
    {"registerSuggestions", registerSuggestions},
    {"registerBasket", registerBasket},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& services, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, services);
}

}  // namespace cv::pages::salescreen
