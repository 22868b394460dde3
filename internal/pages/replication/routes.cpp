#include "internal/pages/replication/routes.h"

#include "internal/pages/fleet_services.h"

#include "internal/pages/deps.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/replication/mirror_routes.h"
#include "internal/pages/route_family.h"

namespace cv::pages::replication {

namespace {

constexpr FamilyRoutesWith<FleetServices> kFamilies[] = {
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

bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, links);
}

}  // namespace cv::pages::replication
