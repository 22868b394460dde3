#pragma once
// The page layer's start: it loads the shop's runtime state and stores every
// default, loads the message catalogues, builds the one Deps record (sale
// engines, authentication service, menu, reachability monitors, wake-up
// channels) and the records beside it that only some families ask for
// (PageRecords), registers every route family on one router in the order of the
// route table, starts the page-level services in the order of the services
// table, and wraps the router in the middleware chain. Families and services
// not in this build stand in the tables by name and do nothing, so each slots
// in where it belongs.

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/pages/device_services.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/route_family.h"
#include "internal/paybroker/paybroker.h"
#include "internal/base/error.h"
#include "platform/http/response.h"

namespace cv::auth {
class Router;
}
namespace cv::config {
struct Config;
class I18n;
}
namespace cv::db {
class DB;
}
namespace cv::plugins {
class Manager;
}
namespace cv::tasks {
class Group;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::start {

// The records the start owns beside Deps, each made and filled once here and
// handed only to the route families and services that declare it: Deps
// neither holds nor points to them.
struct PageRecords {
  DeviceServices Devices;  // the shell's routes, the cloud status, the refunds, the settings screens
  // The plug-in management and screens, the settings and update screens, the
  // data management API, the catalogue screens, the replication.
  PluginServices Plugins;
  // The fleet screens, the replication, the card readers, the update
  // screens' "update now", the cloud link and the link client.
  FleetServices Links;
  // The order boards, the order-status sync and its stream bridge; the sale
  // screen, the self-order screens and the cloud directives; the tender, the
  // refunds and the journal, the shifts, the staff's lock, the card readers,
  // the stock, import and data screens, the settings, update and catalogue
  // screens, the LAN pull, the session sweep, the reader wiring and the
  // fiscal reconcile sweep.
  SaleServices Sale;
};

// What the route table and the services table hand each row: the shared
// record and each of the start's records (a test's own, or PageRecords'). A
// row passes its package only what the package's register or start function
// declares.
struct PageParts {
  const Deps& deps;
  const DeviceServices& devices;
  const PluginServices& plugins;
  const FleetServices& links;
  const SaleServices& sale;
};

struct InitResult {
  http::Handler handler;
  std::shared_ptr<Deps> deps;
  // Outlives the handler and the services as deps does: routes and tasks
  // hold its parts by reference.
  std::shared_ptr<PageRecords> records;
  // Ready once the sale screen has been drawn ahead and the database
  // connections the first requests take hold its statements (or that work
  // gave up): the server waits for it, for a while, before it listens.
  std::shared_future<void> warmed;
  // Ready once the start has made the sale screen's grid (or gave up): the
  // server waits for it a little longer, so that a grid made quickly (the
  // category tiles, drawn from counts) is in the first screen.
  std::shared_future<void> grid_warmed;
  // Draws the sale screen once on the calling thread, as the start did, so
  // that the thread's first real screen finds its caches and heap warm; for
  // the server's event-loop threads once `warmed` is ready. Safe to call from
  // many threads: at most as many draw at once as there are connections
  // prepared for them.
  std::function<void()> warm_thread;
  // How many threads are worth warming so: the first connections after a
  // start, as many as connections are prepared for the sale screen. A loop
  // beyond them warms on its own first request; warming every loop of a
  // machine with many processors kept a copy of the screen's caches per loop
  // that a till's first minutes never used.
  size_t warm_threads = 0;
};

// The built-in message catalogues, decoding on a thread of its own from the
// call on: the start asks for it first thing, so that the decoding, a
// megabyte and a half of JSON and the dearest part of the page layer's start,
// runs beside the database's opening rather than before the first screen.
using TextsAhead = std::shared_future<Result<std::shared_ptr<config::I18n>>>;
TextsAhead DecodeTextsAhead();

// run_ctx serves the start's own reads and writes; service_ctx ends every
// service started here, each of which joins wg. pm may be absent. Fails when
// the message catalogues cannot be loaded or a route is refused at
// registration (a conflict between two patterns above all), naming the cause.
// cfg must outlive the handler. The catalogues are texts' when given
// (DecodeTextsAhead), else decoded here.
Result<InitResult> Init(const Context& run_ctx, const Context& service_ctx, const config::Config& cfg,
                        std::shared_ptr<plugins::Manager> pm, std::shared_ptr<db::DB> db, tasks::Group& wg,
                        TextsAhead texts = {});

// A route table row's call of one package: the package's register function
// given what it declares.
using RegisterRow = bool (*)(auth::Router& router, const PageParts& parts, std::string_view family);
// The row's call of a package whose routes take Deps alone.
template <RegisterRoutes reg>
bool withDeps(auth::Router& router, const PageParts& parts, std::string_view family) {
  return reg(router, parts.deps, family);
}
// The row's call of a package whose routes take Deps and the devices.
template <bool (*reg)(auth::Router&, const Deps&, const DeviceServices&, std::string_view)>
bool withDevices(auth::Router& router, const PageParts& parts, std::string_view family) {
  return reg(router, parts.deps, parts.devices, family);
}
// The row's call of a package whose routes take Deps and the fleet services.
template <bool (*reg)(auth::Router&, const Deps&, const FleetServices&, std::string_view)>
bool withLinks(auth::Router& router, const PageParts& parts, std::string_view family) {
  return reg(router, parts.deps, parts.links, family);
}
// The row's call of a package whose routes take Deps and the sale services.
template <bool (*reg)(auth::Router&, const Deps&, const SaleServices&, std::string_view)>
bool withSale(auth::Router& router, const PageParts& parts, std::string_view family) {
  return reg(router, parts.deps, parts.sale, family);
}
// The row's call of a package whose routes take Deps and the plug-in services.
template <bool (*reg)(auth::Router&, const Deps&, const PluginServices&, std::string_view)>
bool withPlugins(auth::Router& router, const PageParts& parts, std::string_view family) {
  return reg(router, parts.deps, parts.plugins, family);
}

// One row of the route table: the family's register function, or none while
// the family is not in this build.
struct RouteFamily {
  std::string_view name;
  std::array<RegisterRow, 3> by{};  // the packages that serve it, in order
};
std::span<const RouteFamily> routeTable();

// Where the payment broker calls and with which bearer: the effective cloud
// configuration's endpoint and merchant token, when it has those and a store
// id; nothing without a configuration.
std::optional<paybroker::Target> payBrokerTarget(const config::Config* cfg);
// Registers rows first..last (1-based, inclusive); refusals stay in router.Err().
void registerRouteRows(auth::Router& router, const PageParts& parts, size_t first, size_t last);
// Every row but the report-only one; the parts (Deps with its authentication
// service, the records) outlive the router.
void registerRoutes(auth::Router& router, const PageParts& parts);

// One row of the services table: network services are not started in demo mode.
struct PageService {
  std::string_view name;
  bool network = false;
  void (*start)(const Context& service_ctx, const PageParts&, tasks::Group&) = nullptr;
};
// The row's start of a service that takes Deps alone.
template <void (*start)(const Context&, const Deps&, tasks::Group&)>
void serviceWithDeps(const Context& ctx, const PageParts& parts, tasks::Group& wg) {
  start(ctx, parts.deps, wg);
}
// The row's start of a service that takes Deps and the fleet services.
template <void (*start)(const Context&, const Deps&, const FleetServices&, tasks::Group&)>
void serviceWithLinks(const Context& ctx, const PageParts& parts, tasks::Group& wg) {
  start(ctx, parts.deps, parts.links, wg);
}
// The row's start of a service that takes Deps and the sale services.
template <void (*start)(const Context&, const Deps&, const SaleServices&, tasks::Group&)>
void serviceWithSale(const Context& ctx, const PageParts& parts, tasks::Group& wg) {
  start(ctx, parts.deps, parts.sale, wg);
}
// The row's start of a service that takes Deps and the plug-in services.
template <void (*start)(const Context&, const Deps&, const PluginServices&, tasks::Group&)>
void serviceWithPlugins(const Context& ctx, const PageParts& parts, tasks::Group& wg) {
  start(ctx, parts.deps, parts.plugins, wg);
}
std::span<const PageService> serviceTable();
// Starts every row in order; observe (when given) hears each name and whether it started.
void startServices(const Context& service_ctx, const PageParts& parts, tasks::Group& wg,
                   const std::function<void(std::string_view, bool)>& observe = {});

// The middleware chain around the router, outermost first; a layer not in
// this build passes the request on.
struct ChainLayer {
  std::string_view name;
  bool built = false;
};
std::span<const ChainLayer> middlewareLayers();
http::Handler composeChain(const config::Config& cfg, std::shared_ptr<Deps> deps, std::shared_ptr<auth::Router> router);

// Brings everything derived from the shop settings in line with the database
// after another till or the cloud changed them, sale's table sessions among
// the sale engines. A polling desktop shell follows a window mode chosen
// elsewhere (devices' window channel; none without devices).
std::function<void(const Context&)> newRederiveSettings(std::shared_ptr<const Deps> deps,
                                                        std::shared_ptr<const SaleServices> sale,
                                                        std::shared_ptr<const DeviceServices> devices = nullptr);

}  // namespace cv::pages::start
