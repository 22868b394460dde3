/*
 * Maps the names of the order page families to their registering functions and lets a caller
 * register one of them by name, passing back what registerFamily returns.
 */
#include "internal/pages/orders/routes.h"

#include "internal/pages/sale_services.h"

#include "internal/pages/orders/kitchen_display.h"
#include "internal/pages/orders/order_board.h"
#include "internal/pages/orders/order_tracking.h"

namespace cv::pages::orders {

namespace {

// registerOrderTracking takes no SaleServices, so the entry type has to accept functions without
// that parameter.
constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerOrderStatus", registerOrderStatus},
    {"registerOrderTracking", registerOrderTracking},
    {"registerKitchenDisplay", registerKitchenDisplay},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& services, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, services);
}

}  // namespace cv::pages::orders
