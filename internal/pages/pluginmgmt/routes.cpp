/*
 * Maps each route family of this package to the function that registers it; registerRoutes passes
 * that table to the shared registerFamily, which works on the one family asked for.
 */
#include "internal/pages/pluginmgmt/routes.h"
#include "internal/pages/plugin_services.h"

#include "internal/pages/pluginmgmt/market_stub.h"
#include "internal/pages/pluginmgmt/plugin_api.h"
#include "internal/pages/pluginmgmt/plugins_page.h"

namespace cv::pages::pluginmgmt {

namespace {

// A family has to be listed here to be registered through registerRoutes.
constexpr FamilyRoutesWith<PluginServices> kFamilies[] = {
    {"registerPluginsPage", registerPluginsPage},
    {"registerPluginAPI", registerPluginAPI},
    {"registerMarketplaceV1Stub", registerMarketplaceV1Stub},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, plugins);
}

}  // namespace cv::pages::pluginmgmt
