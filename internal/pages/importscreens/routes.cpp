/*
 * Ties a route-family name to the function that adds the import screens' routes: registerRoutes
 * passes its arguments and the table to registerFamily, which picks the row by name and has
 * registerImport fill the caller's router.
 */
#include "internal/pages/importscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/importscreens/catalog_export.h"
#include "internal/pages/importscreens/file_importers.h"
#include "internal/pages/importscreens/import_page.h"
#include "internal/pages/importscreens/join_sync.h"
#include "internal/pages/importscreens/photo_routes.h"
#include "internal/pages/importscreens/sample_data.h"
#include "internal/pages/importscreens/system_import.h"
#include "internal/pages/importscreens/upload_routes.h"

namespace cv::pages::importscreens {

namespace {

// The family in its order: the imports through plug-ins, the photo import's
// routes, the join-wait poll, then the page and the rest.
void registerImport(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  registerImportFromSystem(router, deps);
  registerImportFromFile(router, deps);
  // Of these calls, only this one and the upload routes also take the sale services.
  registerImportPhotos(router, deps, sale);
  registerJoinSyncPoll(router, deps);
  registerImportPage(router, deps);
  registerSampleData(router, deps);
  registerCatalogExport(router, deps);
  registerUploadRoutes(router, deps, sale);
}

// A row's name must equal the string the caller passes; for any other name nothing is registered
// and the result is false.
constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerImport", registerImport},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, sale);
}

}  // namespace cv::pages::importscreens
