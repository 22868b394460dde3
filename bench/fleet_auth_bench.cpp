// What a peer route's bearer check costs: "GET /api/sync/bench" behind
// syncTill (the header, the SHA-256, the indexed look-up of the till, the
// closure and lock-out checks) against the same empty route without it,
// alternating in one run on the real server over loopback, one kept-alive
// connection. auth_over_plain is the ratio of the two (target: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/sync_auth.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"

namespace cv {
namespace {

void BM_SyncTillOverEmptyRoute(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  // A shop with a few dozen tills, the caller among them.
  for (int i = 0; i < 40; ++i) {
    auto r = db.Exec(ctx, "INSERT INTO tills (id, name, bearer_hash, bearer_issued_at) VALUES (?, ?, ?, ?)",
                     "t" + std::to_string(i), "Till " + std::to_string(i),
                     pages::hashBearer("bearer-" + std::to_string(i)), "2099-01-01T00:00:00Z");
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  auth::Router router;
  pages::TillsRepo tills;
  router.Handle(
      "GET /api/sync/bench",
      [&](http::ResponseWriter& w, http::Request& r) {
        auto who = pages::syncTill(w, r, tills, db);
        if (!who.ok()) return pages::refuseSync(w, who);
        w.WriteHeader(204);
      },
      auth::kPeerRoute);
  router.Handle("GET /api/sync/bench-open", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); },
                auth::kPeerRoute);
  http::testing::TestServer server(router.AsHandler());
  http::testing::CurlClient client;
  const std::string authed = server.url("/api/sync/bench"), open = server.url("/api/sync/bench-open");
  const std::vector<std::string> bearer{"Authorization: Bearer bearer-17"};
  using Clock = std::chrono::steady_clock;
  Clock::duration with{}, without{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = client.Do("GET", authed, {}, bearer);
    auto t1 = Clock::now();
    auto b = client.Do("GET", open, {}, bearer);
    auto t2 = Clock::now();
    if (a.status != 204 || b.status != 204) return state.SkipWithError("a request failed");
    with += t1 - t0;
    without += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["auth_over_plain"] =
      std::chrono::duration<double>(with).count() / std::chrono::duration<double>(without).count();
  state.counters["auth_us"] = std::chrono::duration<double, std::micro>(with).count() / n;
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(without).count() / n;
}
BENCHMARK(BM_SyncTillOverEmptyRoute)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
