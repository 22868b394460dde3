/*
 * Maps family names to the functions that add the catalogue screens' routes. registerRoutes hands
 * this table, the router and the services to registerFamily and returns its answer unchanged, so a
 * new family of this package needs an entry here and nothing in registerRoutes itself.
 */
#include "internal/pages/catalogscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/catalogscreens/categories_page.h"
#include "internal/pages/catalogscreens/locations_page.h"
#include "internal/pages/catalogscreens/photo_cutout.h"
#include "internal/pages/catalogscreens/promotions_page.h"
#include "internal/pages/catalogscreens/tax_codes_page.h"

namespace cv::pages::catalogscreens {

namespace {

// registerTaxCodes takes just the router and the deps and stands in the table as it is; a function
// that also wants the plugin services goes through a lambda that passes on what it needs. The
// lambdas capture nothing: the services arrive as arguments at the call.
constexpr FamilyRoutesWith<PluginServices, SaleServices> kFamilies[] = {
    {"registerTaxCodes", registerTaxCodes},
    {"registerAICutout",
     [](auth::Router& r, const Deps& d, const PluginServices& plugins, const SaleServices&) {
       registerAICutout(r, d, plugins);
     }},
    {"registerCutoutTile", registerCutoutTile},
    {"catalog.Register",
     [](auth::Router& r, const Deps& d, const PluginServices& plugins, const SaleServices& sale) {
       registerCatalog(r, d, plugins, sale);
     }},
    {"registerLocations", registerLocations},
    {"registerPromotions", registerPromotions},
    {"registerCategories",
     [](auth::Router& r, const Deps& d, const PluginServices& plugins, const SaleServices&) {
       registerCategories(r, d, plugins);
     }},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale,
                    std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, plugins, sale);
}

}  // namespace cv::pages::catalogscreens
