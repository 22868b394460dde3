/*
 * Lets a caller put one named group of plug-in page routes on the router, by looking the name up
 * in a fixed table.
 */
#include "internal/pages/pluginscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/pluginscreens/ext_proxy.h"
#include "internal/pages/pluginscreens/plugin_views.h"

namespace cv::pages::pluginscreens {

namespace {

// The strings are the names callers pass to registerRoutes, so renaming one changes what they must
// ask for. The lambda fits several registrars behind one name.
constexpr FamilyRoutesWith<PluginServices> kFamilies[] = {
    {"registerExternalProxy", registerExternalProxy},
    {"registerPluginPages",
     [](auth::Router& router, const Deps& deps, const PluginServices& plugins) {
       registerPluginViews(router, deps, plugins);
       registerPluginButtons(router, deps);
       registerPluginIcons(router, deps);
       registerPluginFonts(router, deps);
       registerPluginIdentify(router, deps);
     }},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, plugins);
}

}  // namespace cv::pages::pluginscreens
