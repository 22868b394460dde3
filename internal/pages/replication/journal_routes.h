#pragma once
// The main till's journal routes and the pages of the replication package.

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
struct FleetServices;
}

namespace cv::pages::replication {

// POST /api/sync/sales, /api/sync/no-sales, /api/sync/cleared-baskets.
void registerSyncSales(auth::Router& router, const Deps& deps, const FleetServices& links);
void registerSyncNoSales(auth::Router& router, const Deps& deps);
void registerSyncClearedBaskets(auth::Router& router, const Deps& deps);
// POST /api/sync/refunds/hold and .../release.
void registerSyncRefundHolds(auth::Router& router, const Deps& deps);
// GET /api/sync/held-sales and POST .../upsert, .../delete, .../claim.
void registerSyncHeldSales(auth::Router& router, const Deps& deps);
// GET /api/sync/tables; POST /api/sync/tables/claim, .../release, .../release-all.
void registerSyncTables(auth::Router& router, const Deps& deps);
void registerSyncTablesClaim(auth::Router& router, const Deps& deps);
// GET /api/sync/vouchers/{id}; POST .../{id}/redeem, .../release, .../adjust.
void registerSyncVouchers(auth::Router& router, const Deps& deps);
// GET /sync-quarantine.
void registerSyncQuarantinePage(auth::Router& router, const Deps& deps);
// GET /ui/sync-chip and GET /api/sync/secrets-key.
void registerSyncChip(auth::Router& router, const Deps& deps);
void registerSecretsKey(auth::Router& router, const Deps& deps);
// GET /api/sync/stock and /api/sync/plugins.
void registerSyncStock(auth::Router& router, const Deps& deps);
void registerSyncPlugins(auth::Router& router, const Deps& deps);
// GET /api/sync/admin.
void registerSyncAdminBundle(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::replication
