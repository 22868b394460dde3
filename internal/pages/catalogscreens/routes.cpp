#include "internal/pages/catalogscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/catalogscreens/categories_page.h"
#include "internal/pages/catalogscreens/locations_page.h"
#include "internal/pages/catalogscreens/photo_cutout.h"
#include "internal/pages/catalogscreens/promotions_page.h"
#include "internal/pages/catalogscreens/tax_codes_page.h"

namespace cv::pages::catalogscreens {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerTaxCodes", registerTaxCodes},
    {"registerAICutout", [](auth::Router& r, const Deps& d) { registerAICutout(r, d); }},
    {"registerCutoutTile", registerCutoutTile},
    {"catalog.Register", [](auth::Router& r, const Deps& d) { registerCatalog(r, d); }},
    {"registerLocations", registerLocations},
    {"registerPromotions", registerPromotions},
    {"registerCategories", registerCategories},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::catalogscreens
