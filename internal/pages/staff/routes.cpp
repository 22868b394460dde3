#include "internal/pages/staff/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/staff/auth_pages.h"
#include "internal/pages/staff/permissions.h"
#include "internal/pages/staff/user_sync.h"
#include "internal/pages/staff/users.h"

namespace cv::pages::staff {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerAuth", [](auth::Router& r, const Deps& d) { registerAuth(r, d, *d.AuthSvc); }},
    {"registerUsers", [](auth::Router& r, const Deps& d) { registerUsers(r, d, *d.AuthSvc); }},
    {"registerPermissionSettings", registerPermissionSettings},
    {"registerSyncUsers", registerSyncUsers},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::staff
