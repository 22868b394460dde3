// Cost of a page from a warm template cache: the full layout with the rail and
// every shared partial, and the "content" fragment of the same page that an
// htmx swap gets. Both include resolving the locale and building the
// request's function table. Beside each, in the same run, the floor: a
// handler writing the same bytes with plain string appends (the item tiles
// built by hand, the layout around them as the literal text the real render
// gave once), checked byte for byte against the real render.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "internal/config/i18n.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "platform/http/http.h"

namespace {

namespace http = cv::http;
namespace l10n = cv::l10n;
namespace render = cv::render;
namespace tmpl = cv::tmpl;

// Keeps nothing but the byte count.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  cv::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes += data.size();
    if (keep) kept.append(data);
    return {};
  }
  cv::Status Flush() override { return {}; }
  cv::Status WriteFile(int, int64_t, int64_t) override { return {}; }
  cv::Result<std::unique_ptr<http::Conn>> Hijack() override { return std::unexpected(cv::Error("no")); }
  int status() const override { return status_; }
  size_t bytes = 0;
  bool keep = false;  // also keep the bytes, for comparing against the baseline
  std::string kept;

 private:
  http::Header h_;
  int status_ = 0;
};

const char* kPage = R"({{define "content"}}<section class="card"><h1>{{.title}}</h1>
<div class="tiles">{{range .items}}<a class="tile" href="/items/{{.id}}"><span class="tile-initials">{{initials .name}}</span>{{.name}} {{money .price}}</a>{{end}}</div>
<p>{{T "help.open"}} {{helpLink "items"}}</p></section>{{end}})";

tmpl::Value PageData() {
  std::vector<tmpl::Value> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(tmpl::Value(tmpl::Map{{"id", tmpl::Value(i)},
                                          {"name", tmpl::Value("Flat white " + std::to_string(i))},
                                          {"price", tmpl::Value(int64_t{320 + i})}}));
  }
  return tmpl::Value(tmpl::Map{{"title", tmpl::Value("Items")}, {"items", tmpl::Value(std::move(items))}});
}

void Setup() {
  [[maybe_unused]] static bool done = [] {
    render::SetTemplateOverlayForTest([](std::string_view path) -> std::optional<std::string> {
      if (path == "ui/pages/bench_items.html") return std::string(kPage);
      return std::nullopt;
    });
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) l10n::InitI18n(*cat, "en-GB");
    return true;
  }();
}

void Run(benchmark::State& state, bool fragment) {
  Setup();
  auto r = *http::Request::New("GET", "/items");
  if (fragment) r->header().Set("HX-Request", "true");
  tmpl::Value data = PageData();
  size_t bytes = 0;
  for (auto _ : state) {
    CountingWriter w;
    if (render::IsFragmentSwap(w, *r)) {
      render::RenderBlock("ui/pages/bench_items.html", "content", data)(w, *r);
    } else {
      render::Render("ui/pages/bench_items.html", data)(w, *r);
    }
    if (w.status() != 200) state.SkipWithError("render failed");
    bytes = w.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

std::string Rendered(bool fragment) {
  auto r = *http::Request::New("GET", "/items");
  if (fragment) r->header().Set("HX-Request", "true");
  CountingWriter w;
  w.keep = true;
  if (render::IsFragmentSwap(w, *r)) {
    render::RenderBlock("ui/pages/bench_items.html", "content", PageData())(w, *r);
  } else {
    render::Render("ui/pages/bench_items.html", PageData())(w, *r);
  }
  return w.kept;
}

// The page's own section as a careful handler would write it by hand. The
// names need no escaping, which only flatters the floor.
void AppendContent(std::string& out) {
  out += "<section class=\"card\"><h1>Items</h1>\n<div class=\"tiles\">";
  for (int i = 0; i < 40; ++i) {
    const int64_t price = 320 + i;
    out += "<a class=\"tile\" href=\"/items/";
    out += std::to_string(i);
    out += "\"><span class=\"tile-initials\">FW</span>Flat white ";
    out += std::to_string(i);
    out += fmt::format(" £{}.{:02}</a>", price / 100, price % 100);
  }
  out +=
      "</div>\n<p>Open help <a class=\"help-hint\" href=\"/help\" title=\"Open help\" aria-label=\"Open help\" "
      "data-testid=\"help-hint\">?</a></p></section>";
}

void RunBaseline(benchmark::State& state, bool fragment) {
  Setup();
  const std::string want = Rendered(fragment);
  std::string content;
  AppendContent(content);
  const size_t at = want.find(content);
  if (at == std::string::npos) {
    state.SkipWithError("the hand-written section differs from the real render's");
    return;
  }
  const std::string before = want.substr(0, at), after = want.substr(at + content.size());
  std::string out;
  for (auto _ : state) {
    CountingWriter w;
    out.clear();
    out += before;
    AppendContent(out);
    out += after;
    w.Write(out).Ignore("only the time it takes is measured");
    benchmark::DoNotOptimize(w.bytes);
  }
  if (out != want) state.SkipWithError("the baseline's bytes differ from the real render's");
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_FullPage(benchmark::State& state) { Run(state, false); }
void BM_Fragment(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_FullPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fragment)->Unit(benchmark::kMicrosecond);
void BM_FullPageBaseline(benchmark::State& state) { RunBaseline(state, false); }
void BM_FragmentBaseline(benchmark::State& state) { RunBaseline(state, true); }
BENCHMARK(BM_FullPageBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FragmentBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
