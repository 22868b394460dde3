// What the access gates cost a request: resolving its session, the route
// tests of the sign-in step, and the LAN guard's client decision.
#include <benchmark/benchmark.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/languard/languard.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/start/init.h"
#include "platform/http/http.h"
#include "platform/http/request.h"

namespace cv {
namespace {

// A signed-in request's session look-up (touched within the interval: a read only).
void BM_ResolveSession(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  auth::Service svc(fx->db());
  Context ctx;
  auto id = svc.Repo().CreateUser(ctx, svc.Repo().handle(), "ana", "Ana", "cashier");
  svc.Repo()
      .SetUserPIN(ctx, svc.Repo().handle(), *id, *auth::HashPIN("1111"))
      .Ignore("the bench's own set-up; a failure shows in its figures");
  std::string token = svc.Login(ctx, "1111")->token;
  svc.SetIdleLockMinutes(10);
  for (auto _ : state) {
    auto u = svc.ResolveFor(ctx, token, true, false);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ResolveSession);

// The route tests every request goes through before its session is read: the
// till's routes (a kitchen display's page and refresh among them), and a
// refresh that a kitchen display refers (two look-ups).
void BM_RouteTests(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.AuthSvc = auth::NewService(fx->db());
  auth::Router routes;
  pages::DeviceServices devices;
  pages::PluginServices plugins;
  pages::FleetServices links;
  pages::SaleServices sale;
  pages::start::registerRoutes(routes, {deps, devices, plugins, links, sale});
  if (!routes.Err()) return state.SkipWithError(routes.Err().error().message().c_str());
  auto r = *http::Request::New("GET", "/ui/kitchen-display/3");
  r->header().Set("Referer", "http://till.local:8080/kitchen-display/3");
  if (!auth::displayBoardRequest(*r, routes.PolicyFor(*r), routes)) {
    return state.SkipWithError("the kitchen display's refresh is not a board request");
  }
  for (auto _ : state) {
    const auth::RoutePolicy& route = routes.PolicyFor(*r);
    bool e = auth::exempt(route);
    bool a = auth::userActivity(*r, route);
    bool b = auth::displayBoardRequest(*r, route, routes);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_RouteTests);

// The guard's client decision: loopback, an allowed network, and a LAN client
// checked against the own-address cache.
void BM_GuardClient(benchmark::State& state) {
  static const char* kClients[] = {"127.0.0.1:50000", "192.168.1.20:50000", "10.9.9.9:50000"};
  auto nets = languard::NetworksFromConfig("192.168.1.0/24");
  languard::ownAddrCache own;
  const char* client = kClients[state.range(0)];
  for (auto _ : state) {
    bool l = languard::local(client, nets, own);
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_GuardClient)->DenseRange(0, 2);

}  // namespace
}  // namespace cv
