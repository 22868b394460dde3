// What the page layer costs a versioned asset: "GET /public/app.css?v=1"
// through the whole middleware chain and the router, against a bare handler
// writing the same bytes. The target: at most 1.5 times the bare handler's
// time per request.
#include <benchmark/benchmark.h>

#include "bench/discard_writer.h"
#include "internal/assets/assets.h"
#include "internal/auth/router.h"
#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/pages/init.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"
#include "platform/http/request.h"

namespace cv {
namespace {

using benchsupport::DiscardWriter;

std::unique_ptr<http::Request> assetRequest() {
  auto r = *http::Request::New("GET", "http://127.0.0.1:8080/public/app.css?v=1");
  r->header().Set("Host", "127.0.0.1:8080");
  return r;
}

void serveLoop(benchmark::State& state, const http::Handler& h) {
  auto probe = assetRequest();
  DiscardWriter first;
  h(first, *probe);
  if (first.status() != 200 || first.bytes() == 0) {
    state.SkipWithError(("status " + std::to_string(first.status())).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = assetRequest();
    DiscardWriter w;
    h(w, *r);
    benchmark::DoNotOptimize(w.bytes());
  }
}

void BM_AssetThroughThePageLayer(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  config::Config cfg;
  tasks::Group wg;
  auto [ctx, cancel] = WithCancel(Context{});
  auto page_layer = pages::Init(ctx, ctx, cfg, nullptr, std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {}), wg);
  if (!page_layer) {
    state.SkipWithError(page_layer.error().message().c_str());
    return;
  }
  serveLoop(state, page_layer->handler);
  cancel();
  (void)wg.WaitFor(std::chrono::seconds(5));
}
BENCHMARK(BM_AssetThroughThePageLayer);

void BM_AssetBareHandler(benchmark::State& state) {
  std::string_view css = *assets::Read("public/app.css");
  http::Handler bare = [css](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/css; charset=utf-8");
    w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
    (void)w.Write(css);
  };
  serveLoop(state, bare);
}
BENCHMARK(BM_AssetBareHandler);

}  // namespace
}  // namespace cv
