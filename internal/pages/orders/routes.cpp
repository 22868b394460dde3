#include "internal/pages/orders/routes.h"

#include "internal/pages/orders/kitchen_display.h"
#include "internal/pages/orders/order_board.h"
#include "internal/pages/orders/order_tracking.h"

namespace cv::pages::orders {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerOrderStatus", registerOrderStatus},
    {"registerOrderTracking", registerOrderTracking},
    {"registerKitchenDisplay", registerKitchenDisplay},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::orders
