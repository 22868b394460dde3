// What the status bar's link chip costs: every open page of an additional
// till asks "GET /ui/main-till-status" every 5 s. Against "/healthz", which
// reads nothing, alternating in one run on the test server over loopback,
// one kept-alive connection, both behind the sign-in middleware with a
// signed-in session. The chip is rendered in full: a joined till whose main
// till is unreachable since a time (the settings reads, the watch's verdict,
// the link client's status, the partial with a local date and time).
// chip_over_health is the ratio of the two (target: at most 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/fleet/primary_watch.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/fleet/link_client.h"
#include "internal/pages/fleet/primary_proof.h"
#include "internal/pages/health.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"

namespace cv {
namespace {

void BM_LinkChipOverHealth(benchmark::State& state) {
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (cat) l10n::InitI18n(*cat, "en");
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  pages::Deps deps;
  pages::FleetServices links;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.Settings = std::make_shared<settings::Store>(fx->db());
  deps.AuthSvc = auth::NewService(fx->db());
  auto& repo = deps.AuthSvc->Repo();
  auto id = repo.CreateUser(ctx, repo.handle(), "ana", "Ana", "cashier");
  auto hash = auth::HashPIN("1111");
  if (!id || !hash || !repo.SetUserPIN(ctx, repo.handle(), *id, *hash)) return state.SkipWithError("no user");
  auto login = deps.AuthSvc->Login(ctx, "1111");
  if (!login) return state.SkipWithError("no session");
  for (auto [k, v] : {std::pair{"sync.primary_url", "http://10.0.0.1:8080"}, {"sync.bearer", "b"},
                      {"sync.till_id", "t2"}, {"sync.last_contact_at", "2026-12-18T09:30:00Z"}}) {
    deps.Settings->Set(ctx, k, v).Ignore("the bench's own set-up; a failure shows in its figures");
  }
  deps.PrimaryWatch = std::make_shared<fleet::PrimaryWatch>(deps.Settings);
  // The chip's state after three failures is what is drawn.
  for (int i = 0; i < 3; ++i) (void)deps.PrimaryWatch->ContactFailed(ctx);
  deps.LinkClient = pages::fleet::newSyncLinkClient(deps, links, nullptr);

  auth::Router router;
  pages::registerHealth(router);
  pages::fleet::registerMainTillStatus(router, deps);
  http::testing::TestServer server(auth::Middleware(deps.AuthSvc, router, router.AsHandler()));
  http::testing::CurlClient client;
  const std::string chip_url = server.url("/ui/main-till-status"), health_url = server.url("/healthz");
  const std::vector<std::string> cookie{"Cookie: cv_session=" + login->token};
  using Clock = std::chrono::steady_clock;
  Clock::duration chip{}, health{};
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = client.Do("GET", chip_url, {}, cookie);
    auto t1 = Clock::now();
    auto b = client.Do("GET", health_url, {}, cookie);
    auto t2 = Clock::now();
    if (a.status != 200 || b.status != 200 || a.body.find("unreachable") == std::string::npos) {
      return state.SkipWithError("a request failed");
    }
    chip += t1 - t0;
    health += t2 - t1;
    bytes = a.body.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["chip_over_health"] =
      std::chrono::duration<double>(chip).count() / std::chrono::duration<double>(health).count();
  state.counters["chip_us"] = std::chrono::duration<double, std::micro>(chip).count() / n;
  state.counters["health_us"] = std::chrono::duration<double, std::micro>(health).count() / n;
  state.counters["chip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LinkChipOverHealth)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
