// What the page layer costs a versioned asset: "GET /public/app.css?v=1"
// through the whole middleware chain and the router, against a bare handler
// giving the same answer. The bare handler's answer is taken from one probe
// of the page layer before its loop: the same status, the same header fields
// and values set in the order the answer holds them, and the same body; a
// bare handler writing fewer fields would flatter the page layer's overhead.
// Both build their request afresh each time, as the server would. The
// target: the page layer at most 1.5 times the bare handler's time per
// request. The same pair for "/login" on a till past its first run: the
// sign-in page rendered for each request against its bytes written bare,
// beside the asset through the page layer (a static file of the same layer).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/discard_writer.h"
#include "internal/assets/assets.h"
#include "internal/auth/router.h"
#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/auth/service.h"
#include "internal/pages/start/init.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"
#include "platform/http/request.h"

namespace cv {
namespace {

using benchsupport::DiscardWriter;

constexpr const char* kAsset = "http://127.0.0.1:8080/public/app.css?v=1";
constexpr const char* kLogin = "http://127.0.0.1:8080/login";

// From the till's own browser, as the server would build it.
std::unique_ptr<http::Request> assetRequest(const char* target = kAsset) {
  http::Request::Parts parts{.method = "GET", .target = target, .remote_addr = "127.0.0.1:40000"};
  parts.header.Set("Host", "127.0.0.1:8080");
  return std::move(*http::Request::FromParts(std::move(parts), nullptr, nullptr));
}

// The page layer's answer to one asset request; empty when it failed.
struct Answer {
  int status = 0;
  std::vector<http::Header::Field> fields;
  size_t bytes = 0;
};

// A page layer with its own database and services; they end with it.
// A database, set up as a till past its first run when set_up.
std::unique_ptr<dbtest::FreshDB> tillDB(bool set_up) {
  auto fx = dbtest::FreshDB::MustMake();
  settings::Store store(fx->db());
  if (!set_up) return fx;
  for (auto [key, value] : {std::pair{"setup.completed", "true"}, {"store.name", "Bench shop"}, {"till.name", "Front"}}) {
    store.Set(Context(), key, value).Ignore("the bench's own set-up; a failure shows in its figures");
  }
  auto svc = auth::NewService(fx->db());
  if (auto id = svc->Repo().CreateUser(Context(), fx->db(), "max", "Max", "manager")) {
    svc->Repo()
        .SetUserPIN(Context(), fx->db(), *id, "a stored hash")
        .Ignore("the bench's own set-up; a failure shows in its figures");
  }
  return fx;
}

struct PageLayer {
  explicit PageLayer(bool set_up = false) : fx(tillDB(set_up)) {}
  std::unique_ptr<dbtest::FreshDB> fx;
  config::Config cfg;
  tasks::Group wg;
  std::pair<Context, std::function<void()>> ctx = WithCancel(Context{});
  Result<pages::start::InitResult> init =
      pages::start::Init(ctx.first, ctx.first, cfg, nullptr, std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {}), wg);
  ~PageLayer() {
    ctx.second();
    (void)wg.WaitFor(std::chrono::seconds(5));
  }
};

Answer probe(const http::Handler& h, const char* target = kAsset) {
  auto r = assetRequest(target);
  DiscardWriter w;
  h(w, *r);
  auto fields = w.header().fields();
  return Answer{w.status(), {fields.begin(), fields.end()}, w.bytes()};
}

void serveLoop(benchmark::State& state, const http::Handler& h, const char* target = kAsset) {
  for (auto _ : state) {
    auto r = assetRequest(target);
    DiscardWriter w;
    h(w, *r);
    benchmark::DoNotOptimize(w.bytes());
  }
}

// Fails the benchmark unless a answers the asset in full.
bool servedInFull(benchmark::State& state, const Answer& a, std::string_view css) {
  if (a.status == 200 && a.bytes == css.size()) return true;
  state.SkipWithError(("status " + std::to_string(a.status) + ", " + std::to_string(a.bytes) + " bytes").c_str());
  return false;
}

void BM_AssetThroughThePageLayer(benchmark::State& state) {
  PageLayer layer;
  if (!layer.init) {
    state.SkipWithError(layer.init.error().message().c_str());
    return;
  }
  if (!servedInFull(state, probe(layer.init->handler), *assets::Read("public/app.css"))) return;
  serveLoop(state, layer.init->handler);
}
BENCHMARK(BM_AssetThroughThePageLayer);

// The page layer's answer, written by a handler that does nothing else.
void BM_AssetBareHandler(benchmark::State& state) {
  std::string_view css = *assets::Read("public/app.css");
  Answer answer;
  {
    PageLayer layer;
    if (!layer.init) {
      state.SkipWithError(layer.init.error().message().c_str());
      return;
    }
    answer = probe(layer.init->handler);
  }
  if (!servedInFull(state, answer, css)) return;
  http::Handler bare = [&answer, css](http::ResponseWriter& w, http::Request&) {
    http::Header& h = w.header();
    for (const http::Header::Field& f : answer.fields) h.Add(f.key, f.value);
    w.WriteHeader(answer.status);
    w.Write(css).Ignore("only the time it takes is measured");
  };
  if (Answer same = probe(bare); same.status != answer.status || same.bytes != answer.bytes ||
                                 !std::ranges::equal(same.fields, answer.fields, [](const auto& a, const auto& b) {
                                   return a.key == b.key && a.value == b.value;
                                 })) {
    state.SkipWithError("the bare handler's answer differs from the page layer's");
    return;
  }
  serveLoop(state, bare);
}
BENCHMARK(BM_AssetBareHandler);

// "/login" (the sign-in page, rendered for each request) through the whole
// page layer, against the same answer written by a bare handler: the page's
// own cost over a static file of its bytes. Target: at least half the bare
// handler's rate.
void BM_LoginThroughThePageLayer(benchmark::State& state) {
  PageLayer layer(true);
  if (!layer.init) {
    state.SkipWithError(layer.init.error().message().c_str());
    return;
  }
  Answer a = probe(layer.init->handler, kLogin);
  if (a.status != 200 || a.bytes < 1000) {
    std::string where;
    for (const auto& f : a.fields) where += f.key == "Location" ? " to " + f.value : "";
    state.SkipWithError(("status " + std::to_string(a.status) + where).c_str());
    return;
  }
  state.counters["bytes"] = static_cast<double>(a.bytes);
  serveLoop(state, layer.init->handler, kLogin);
}
BENCHMARK(BM_LoginThroughThePageLayer);

// The same page with nothing folded into the templates, for what folding gives.
void BM_LoginUnfolded(benchmark::State& state) {
  render::SetTemplateFoldingForTest(false);
  BM_LoginThroughThePageLayer(state);
  render::SetTemplateFoldingForTest(true);
}
BENCHMARK(BM_LoginUnfolded);

void BM_LoginBareHandler(benchmark::State& state) {
  std::string body;
  Answer answer;
  {
    PageLayer layer(true);
    if (!layer.init) {
      state.SkipWithError(layer.init.error().message().c_str());
      return;
    }
    auto r = assetRequest(kLogin);
    DiscardWriter w(&body);
    layer.init->handler(w, *r);
    auto fields = w.header().fields();
    answer = Answer{w.status(), {fields.begin(), fields.end()}, body.size()};
  }
  http::Handler bare = [&answer, &body](http::ResponseWriter& w, http::Request&) {
    http::Header& h = w.header();
    for (const http::Header::Field& f : answer.fields) h.Add(f.key, f.value);
    w.WriteHeader(answer.status);
    w.Write(body).Ignore("only the time it takes is measured");
  };
  state.counters["bytes"] = static_cast<double>(body.size());
  serveLoop(state, bare, kLogin);
}
BENCHMARK(BM_LoginBareHandler);

}  // namespace
}  // namespace cv
