#include "internal/pages/pluginscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/pluginscreens/ext_proxy.h"
#include "internal/pages/pluginscreens/plugin_views.h"

namespace cv::pages::pluginscreens {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerExternalProxy", registerExternalProxy},
    {"registerPluginPages",
     [](auth::Router& router, const Deps& deps) {
       registerPluginViews(router, deps);
       registerPluginButtons(router, deps);
       registerPluginIcons(router, deps);
       registerPluginFonts(router, deps);
       registerPluginIdentify(router, deps);
     }},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::pluginscreens
