#include "internal/pages/fleet/routes.h"

#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/fleet/till_roles.h"

namespace cv::pages::fleet {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerSyncAPI", [](auth::Router& r, const Deps& deps) { (void)registerSyncAPI(r, deps); }},
    {"registerTillRole", registerTillRole},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::fleet
