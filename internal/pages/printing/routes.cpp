/*
 * Binds two route registrars to their names in one table; registerRoutes hands that table and the
 * requested family to the shared registerFamily and passes its answer back unchanged.
 */
#include "internal/pages/printing/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/printing/print_routes.h"
#include "internal/pages/printing/receipt_designer.h"

namespace cv::pages::printing {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerPrintAPI", registerPrintAPI},
    {"registerReceiptDesigner", registerReceiptDesigner},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::printing
