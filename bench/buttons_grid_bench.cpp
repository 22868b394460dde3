// The sale screen's grid for a shop of 500 items: the request answered from a
// warm fragment cache against the same request after a catalogue write (a
// full load and render), in the same run. A hit should cost at most a tenth
// of a render. Then 64 requests at once that all find the grid missing
// (after a catalogue write), against 64 at once on a warm cache in the same
// run: they share one read of the items ("item_reads" per round), so the
// difference is about one render, not 64.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <latch>
#include <thread>
#include <vector>

#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/render/funcs.h"
#include "internal/l10n/translate.h"
#include "internal/pages/salescreen/buttons_http.h"
#include "platform/http/http.h"

namespace {

namespace tilegrid = cv::tilegrid;
namespace pages = cv::pages;

struct shop {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  std::shared_ptr<tilegrid::SellScreenCache> cache = std::make_shared<tilegrid::SellScreenCache>(tilegrid::sellScreenCacheOptions{});
  std::shared_ptr<pages::salescreen::TplRenderer> view;
};

shop& Shop() {
  static shop* s = [] {
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) cv::l10n::InitI18n(*cat, "en");
    auto* out = new shop;
    cv::Context ctx;
    for (int c = 0; c < 10; ++c) {
      out->fx->db()
          .Exec(ctx, "INSERT INTO categories (id, name) VALUES (?, ?)", fmt::format("c{}", c),
                fmt::format("Category {}", c))
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    for (int i = 0; i < 500; ++i) {
      out->fx->db()
          .Exec(ctx,
                "INSERT INTO items (id, sku, name, base_price, is_active, category_id) VALUES "
                "(?, ?, ?, ?, 1, ?)",
                fmt::format("i{:03}", i), fmt::format("SKU{:03}", i), fmt::format("Item {:03}", i), 100 + i,
                fmt::format("c{}", i % 10))
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    auto r = pages::salescreen::NewLocaleRenderer("ui/layouts/base.html", "ui/pages/index.html", "ui/partials/buttons.html", "en");
    if (r) out->view = std::make_shared<pages::salescreen::Renderer>(std::move(*r));
    return out;
  }();
  return *s;
}

void Run(benchmark::State& state, bool warm) {
  shop& s = Shop();
  if (!s.view) return state.SkipWithError("templates did not parse");
  pages::salescreen::ButtonsHTTP grid{.Store = tilegrid::ButtonStore(s.fx->db()), .View = s.view, .BrowsingMode = "strip_overflow",
                       .Cache = s.cache, .Locale = "en"};
  auto req = *cv::http::Request::New("GET", "/ui/buttons");
  cv::Context ctx;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      // Any catalogue write moves the counters, so the next request renders.
      s.fx->db()
          .Exec(ctx, "UPDATE items SET base_price = base_price + 1 WHERE id = 'i000'")
          .Ignore("the bench's own set-up; a failure shows in its figures");
      state.ResumeTiming();
    }
    tilegrid::bufferedResponse w;
    grid.List(w, *req);
    auto resp = w.Finish();
    if (resp.Status != 200) state.SkipWithError("grid failed");
    bytes = resp.Body->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_GridCacheHit(benchmark::State& state) { Run(state, true); }
void BM_GridRender(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_GridCacheHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridRender)->Unit(benchmark::kMicrosecond);

void Crowd(benchmark::State& state, bool stale) {
  constexpr int kRequests = 64;
  shop& s = Shop();
  if (!s.view) return state.SkipWithError("templates did not parse");
  cv::Context ctx;
  uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (stale)
      s.fx->db()
          .Exec(ctx, "UPDATE items SET base_price = base_price + 1 WHERE id = 'i000'")
          .Ignore("the bench's own set-up; a failure shows in its figures");
    std::latch go(1);
    std::vector<int> status(kRequests);
    std::vector<std::jthread> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&, i] {
        pages::salescreen::ButtonsHTTP grid{.Store = tilegrid::ButtonStore(s.fx->db()), .View = s.view,
                                            .BrowsingMode = "strip_overflow", .Cache = s.cache, .Locale = "en"};
        auto req = *cv::http::Request::New("GET", "/ui/buttons");
        go.wait();
        tilegrid::bufferedResponse w;
        grid.List(w, *req);
        status[i] = w.Finish().Status;
      });
    }
    uint64_t before = tilegrid::AllItemReadsSoFar();
    state.ResumeTiming();
    go.count_down();
    for (auto& r : requests) r.join();
    state.PauseTiming();
    reads += tilegrid::AllItemReadsSoFar() - before;
    for (int st : status) {
      if (st != 200) state.SkipWithError("grid failed");
    }
    state.ResumeTiming();
  }
  state.counters["item_reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

void BM_GridFirstFillUnder64Requests(benchmark::State& state) { Crowd(state, true); }
void BM_GridCacheHitUnder64Requests(benchmark::State& state) { Crowd(state, false); }
BENCHMARK(BM_GridFirstFillUnder64Requests)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GridCacheHitUnder64Requests)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

}  // namespace
