/*
 * Maps each family name to the function that registers its routes; registerFamily gets this table
 * and the name asked for.
 */
#include "internal/pages/tables/routes.h"

#include "internal/pages/tables/tables_screen.h"

namespace cv::pages::tables {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerTablePicker", registerTablePicker},
    {"registerTables", registerTables},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::tables
