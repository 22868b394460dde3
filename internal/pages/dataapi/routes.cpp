/*
 * Ties this package's one family name in kFamilies to the function that adds its routes.
 * registerRoutes passes that table, the caller's family name and the services to registerFamily
 * and returns its verdict unchanged.
 */
#include "internal/pages/dataapi/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/dataapi/data_api.h"

namespace cv::pages::dataapi {

namespace {

constexpr FamilyRoutesWith<PluginServices, SaleServices> kFamilies[] = {
    {"registerDataAPI", registerDataAPI},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale,
                    std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, plugins, sale);
}

}  // namespace cv::pages::dataapi
