// The customer's tracking poll "/o/{token}/status" through its route, for a
// token nobody has against a known sale's token, alternating in one run,
// with 1,000 held self-orders carrying tokens in their payloads:
// unknown_over_known says what a guessed token costs the till against a real
// poll (an unknown token looks among the sales and then the held orders).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/discard_writer.h"
#include "internal/auth/router.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/orders/order_tracking.h"
#include "platform/http/http.h"

namespace {

constexpr int kHeldOrders = 1000;
const std::string kKnown = "0123456789abcdef0123456789abcdef";
const std::string kUnknown = "fedcba9876543210fedcba9876543210";

struct trackingShop {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  cv::pages::Deps deps;
  cv::auth::Router router;
};

trackingShop& Shop() {
  static trackingShop* s = [] {
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) cv::l10n::InitI18n(*cat, "en");
    auto* out = new trackingShop;
    cv::Context ctx;
    auto& db = out->fx->db();
    out->deps.Db = std::shared_ptr<cv::db::DB>(&db, [](cv::db::DB*) {});
    db.Exec(ctx,
            "INSERT INTO sales (id, receipt_no, display_no, subtotal, total, created_at, order_status, "
            "order_status_updated_at, tracking_token) VALUES ('s1', 'R-1', '17', 500, 500, "
            "'2026-03-14T11:00:00Z', 'ready', '2026-03-14T11:30:00Z', ?)",
            kKnown)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    for (int i = 0; i < kHeldOrders; ++i) {
      db.Exec(ctx,
              "INSERT INTO held_sales (id, payload, created_at, updated_at) VALUES (?, ?, "
              "'2026-03-14T11:00:00Z', '2026-03-14T11:00:00Z')",
              fmt::format("h{}", i),
              fmt::format(R"({{"tracking_token":"{:032x}","display_no":"A{}","lines":[]}})", i, i))
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    cv::pages::orders::registerOrderTracking(out->router, out->deps);
    return out;
  }();
  return *s;
}

bool poll(trackingShop& s, const std::string& token) {
  auto req = *cv::http::Request::New("GET", "/o/" + token + "/status");
  cv::benchsupport::DiscardWriter w;
  s.router.ServeHTTP(w, *req);
  return w.status() == 200;
}

void BM_TrackingPollUnknownOverKnown(benchmark::State& state) {
  trackingShop& s = Shop();
  // The address's limit of look-ups a minute is kept: the clock moves a
  // minute on between polls, and never back between the library's runs.
  static cv::Time last = cv::ParseRFC3339("2026-03-14T12:00:00Z")->time;
  cv::clock::ScopedPin now(last);
  using Clock = std::chrono::steady_clock;
  Clock::duration known{}, unknown{};
  for (auto _ : state) {
    now.Advance(std::chrono::seconds(61));
    auto t0 = Clock::now();
    if (!poll(s, kKnown)) state.SkipWithError("known poll failed");
    auto t1 = Clock::now();
    now.Advance(std::chrono::seconds(61));
    auto t2 = Clock::now();
    if (!poll(s, kUnknown)) state.SkipWithError("unknown poll failed");
    auto t3 = Clock::now();
    known += t1 - t0;
    unknown += t3 - t2;
  }
  last = cv::clock::Now();
  const double n = static_cast<double>(state.iterations());
  state.counters["unknown_over_known"] =
      std::chrono::duration<double>(unknown).count() / std::chrono::duration<double>(known).count();
  state.counters["known_us"] = std::chrono::duration<double, std::micro>(known).count() / n;
  state.counters["unknown_us"] = std::chrono::duration<double, std::micro>(unknown).count() / n;
}
BENCHMARK(BM_TrackingPollUnknownOverKnown)->Unit(benchmark::kMicrosecond);

}  // namespace
