#include "internal/pages/replication/routes.h"

#include "internal/pages/deps.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/replication/mirror_routes.h"
#include "internal/pages/route_family.h"

namespace cv::pages::replication {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerSyncSales", registerSyncSales},
    {"registerSyncNoSales", registerSyncNoSales},
    {"registerSyncClearedBaskets", registerSyncClearedBaskets},
    {"registerSyncTables", registerSyncTables},
    {"registerSyncTablesClaim", registerSyncTablesClaim},
    {"registerSyncVouchers", registerSyncVouchers},
    {"registerSyncHeldSales", registerSyncHeldSales},
    {"registerSyncAdmin",
     [](auth::Router& r, const Deps& deps) {
       registerSyncChip(r, deps);
       registerSecretsKey(r, deps);
       registerSyncStock(r, deps);
       registerSyncPlugins(r, deps);
       registerSyncAdminBundle(r, deps);
     }},
    {"registerSyncQuarantinePage", registerSyncQuarantinePage},
    {"registerSyncSalesMirror", registerSyncSalesMirror},
    {"registerSalesMirrorStatus", registerSalesMirrorStatus},
    {"registerSalesMirrorUI", registerSalesMirrorUI},
    {"registerSyncPeerCloses", registerSyncPeerCloses},
    {"registerSyncAssets", registerSyncAssets},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::replication
