#include "internal/pages/pluginscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/pluginscreens/ext_proxy.h"

namespace cv::pages::pluginscreens {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerExternalProxy", registerExternalProxy},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::pluginscreens
