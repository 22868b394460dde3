/*
 * Keeps a table pairing each family name of the kitchen routes with its register function, and
 * hands the name asked for to registerFamily, whose answer it returns.
 */
#include "internal/pages/kitchen/routes.h"

#include "internal/pages/kitchen/kitchen_screens.h"

namespace cv::pages::kitchen {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerKitchenPrintAPI", registerKitchenPrintAPI},
    {"registerKitchenStations", registerKitchenStations},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::kitchen
