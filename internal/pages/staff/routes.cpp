/*
 * Maps each route-family name of this package to the function that registers it, and
 * registerRoutes looks the asked name up there.
 */
#include "internal/pages/staff/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/staff/auth_pages.h"
#include "internal/pages/staff/permissions.h"
#include "internal/pages/staff/user_sync.h"
#include "internal/pages/staff/users.h"

namespace cv::pages::staff {

namespace {

// Entries may take the sale services or leave them out; only the sign-in routes use them. The
// lambdas exist to pass *d.AuthSvc as the extra argument.
constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerAuth",
     [](auth::Router& r, const Deps& d, const SaleServices& sale) { registerAuth(r, d, sale, *d.AuthSvc); }},
    {"registerUsers", [](auth::Router& r, const Deps& d) { registerUsers(r, d, *d.AuthSvc); }},
    {"registerPermissionSettings", registerPermissionSettings},
    {"registerSyncUsers", registerSyncUsers},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, sale);
}

}  // namespace cv::pages::staff
