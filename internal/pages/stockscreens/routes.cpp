#include "internal/pages/stockscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/stockscreens/inventory_page.h"

namespace cv::pages::stockscreens {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerInventoryAPI", registerInventoryAPI},
    {"registerInventoryPage", registerInventoryPage},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::stockscreens
