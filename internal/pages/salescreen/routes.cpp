#include "internal/pages/salescreen/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/salescreen/buttons_api.h"
#include "internal/pages/salescreen/designer_page.h"
#include "internal/pages/salescreen/hold_api.h"
#include "internal/pages/salescreen/index_page.h"
#include "internal/pages/salescreen/open_orders.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/salescreen/suggestions.h"

namespace cv::pages::salescreen {

namespace {

constexpr FamilyRoutes kFamilies[] = {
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

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::salescreen
