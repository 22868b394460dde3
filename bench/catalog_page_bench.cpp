// The catalogue page of a shop with 2,000 items in 40 categories, rendered
// in full (its target: under 250 ms), and reads through the catalogue kick
// against the same reads through the bare router, alternating batches of
// each (which goes first alternates too) in one run: both serve the same
// signed-in request with the same handler, so what differs is the kick's own
// wrapper, which must add nothing to reads. Target: kick_over_bare at most
// 1.05 on a real read of the catalogue (an item's variants panel, about
// 0.1 ms). On a handler that only writes "ok" (about 30 ns) the kick's method
// test and one more call are some 5 ns, 1.15-1.2 times; no wrapper that
// must look at the method comes within 1.05 of nothing, so that figure is
// given without a target.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/discard_writer.h"
#include "bench/paired_timing.h"
#include "internal/pages/plugin_services.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/catalogscreens/catalog_kick.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "platform/http/http.h"

namespace {

struct shop {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  cv::pages::Deps deps;
  cv::pages::PluginServices plugins;
  cv::pages::SaleServices sale;
  cv::auth::Router router;
  cv::auth::User manager;
};

shop& Shop() {
  static shop* s = [] {
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) cv::l10n::InitI18n(*cat, "en");
    auto* out = new shop;
    cv::Context ctx;
    auto& db = out->fx->db();
    out->deps.Db = std::shared_ptr<cv::db::DB>(&db, [](cv::db::DB*) {});
    out->deps.AuthSvc = cv::auth::NewService(db);
    auto id = out->deps.AuthSvc->Repo().CreateUser(ctx, db, "max", "Max", "manager");
    out->manager = {.ID = id ? *id : "", .Username = "max", .Role = "manager"};
    db.Exec(ctx, "BEGIN").Ignore("the bench's own set-up; a failure shows in its figures");
    for (int c = 0; c < 40; ++c) {
      db.Exec(ctx, "INSERT INTO categories (id, name) VALUES (?, ?)", fmt::format("c{}", c),
              fmt::format("Category {}", c))
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    for (int i = 0; i < 2000; ++i) {
      db.Exec(ctx, "INSERT INTO items (id, sku, name, base_price, is_active, category_id) VALUES (?, ?, ?, ?, 1, ?)",
              fmt::format("i{:04}", i), fmt::format("SKU{:04}", i), fmt::format("Item {:04}", i), 100 + i,
              fmt::format("c{}", i % 40))
          .Ignore("the bench's own set-up; a failure shows in its figures");
      db.Exec(ctx, "INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES (?, ?, 1)",
              fmt::format("50{:011}", i), fmt::format("i{:04}", i))
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    db.Exec(ctx, "COMMIT").Ignore("the bench's own set-up; a failure shows in its figures");
    cv::pages::catalogscreens::registerCatalog(out->router, out->deps, out->plugins, out->sale);
    out->router.Handle(
        "GET /read",
        [](cv::http::ResponseWriter& w, cv::http::Request&) {
          w.Write("ok").Ignore("only the time it takes is measured");
        },
        cv::auth::kSignedInRoute);
    out->deps.CloudSyncNow = std::make_shared<cv::pages::WakeChannel>();
    return out;
  }();
  return *s;
}

void BM_CatalogPage(benchmark::State& state) {
  shop& s = Shop();
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = *cv::http::Request::New("GET", "/catalog");
    cv::auth::WithUser(*req, s.manager);
    cv::benchsupport::DiscardWriter w;
    s.router.ServeHTTP(w, *req);
    if (w.status() != 200) state.SkipWithError("catalogue page failed");
    bytes = w.bytes();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CatalogPage)->Unit(benchmark::kMillisecond);

void readKickAgainstBareRouter(benchmark::State& state, const char* target, int batch_size) {
  shop& s = Shop();
  const cv::http::Handler bare = s.router.AsHandler();
  const cv::http::Handler kicked = cv::pages::catalogscreens::catalogKickWrap(s.deps, s.router.AsHandler());
  auto req = *cv::http::Request::New("GET", target);
  cv::auth::WithUser(*req, s.manager);
  bool answered = true;
  auto batch = [&](const cv::http::Handler& h) {
    for (int i = 0; i < batch_size; ++i) {
      cv::benchsupport::DiscardWriter w;
      h(w, *req);
      answered = answered && w.status() == 200;
      benchmark::DoNotOptimize(w.bytes());
    }
  };
  cv::benchsupport::PairedTiming t;
  bool kick_first = false;
  for (auto _ : state) {
    if (kick_first) t.Measured([&] { batch(kicked); });
    t.Reference([&] { batch(bare); });
    if (!kick_first) t.Measured([&] { batch(kicked); });
    kick_first = !kick_first;
    if (!answered) return state.SkipWithError("the read failed");
  }
  t.Report(state, "kick", "bare", "kick_over_bare", batch_size * static_cast<double>(state.iterations()));
}
// A real read of the catalogue: an item's variants panel.
void BM_ReadKickAgainstBareRouter(benchmark::State& state) {
  readKickAgainstBareRouter(state, "/api/catalog/item-variants?item_id=i0050", 8);
}
BENCHMARK(BM_ReadKickAgainstBareRouter);
// The kick's own cost: a handler that only writes "ok".
void BM_EmptyReadKickAgainstBareRouter(benchmark::State& state) { readKickAgainstBareRouter(state, "/read", 256); }
BENCHMARK(BM_EmptyReadKickAgainstBareRouter);

}  // namespace
