#pragma once
// The replication package's route families and its push task.

#include <string_view>

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::tasks {
class Group;
}
namespace cv::netaccess {
class Client;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
struct FleetServices;
struct SaleServices;
}

namespace cv::pages::replication {

bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, std::string_view family);

// "LAN sync push": every 30 s and after every sale, this till's journal to its
// main till while it follows one.
void StartSyncPush(const Context& ctx, const Deps& deps, tasks::Group& wg);
// "LAN sync pull": the main till's shop data, then its stock levels and its
// plug-in set, every 300 s while linked, 30 s otherwise and on SyncPullNow,
// once no sale of this till waits to be pushed. The customers the main till
// erased are announced on sale's payment bus; the pictures are copied while
// no basket has lines, sale's table sessions' among them.
void StartSyncPull(const Context& ctx, const Deps& deps, const PluginServices& plugins, const FleetServices& links,
                   const SaleServices& sale, tasks::Group& wg);
// One pull of the main till's plug-in set into PluginServices::Plugins' following; the set
// is recorded ("sync.plugins_version", "sync.plugins_bundle") once followed.
void syncPullPlugins(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                     const netaccess::Client& client);
// One pull of the main till's vouchers and ledger ("sync.vouchers_version").
void pullVoucherCopy(const Context& ctx, const Deps& deps, const netaccess::Client& client);
// "sales mirror pull": the copy of the main till's sales and day closes, and
// with it the copy of the main till's vouchers.
void StartSalesMirrorPull(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg);
// Every 600 s: a cut-short adoption, then the prune of the change log.
void StartSalesMirrorMaintenance(const Context& ctx, const Deps& deps, tasks::Group& wg);
// Tells the linked tills within about a second that the change log grew.
void StartSalesMirrorNudge(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg);

}  // namespace cv::pages::replication
