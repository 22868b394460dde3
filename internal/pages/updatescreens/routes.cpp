#include "internal/pages/updatescreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"

namespace cv::pages::updatescreens {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerTillUpdateNow", registerTillUpdateNow},
    {"registerUpdateAPI", registerUpdateAPI},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::updatescreens
