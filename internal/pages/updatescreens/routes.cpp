#include "internal/pages/updatescreens/routes.h"

#include "internal/pages/fleet_services.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"

namespace cv::pages::updatescreens {

namespace {

constexpr FamilyRoutesWith<FleetServices> kFamilies[] = {
    {"registerTillUpdateNow", registerTillUpdateNow},
    {"registerUpdateAPI", registerUpdateAPI},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, links);
}

}  // namespace cv::pages::updatescreens
