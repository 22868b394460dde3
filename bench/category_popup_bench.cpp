// A category tile's popup on a till whose items carry no category (a price
// list imported without a category column): one tile, "Uncategorized", of
// 20,000 and of 100,000 items (two barcodes each, a photo for one in four, a
// price in force). The tap's answer, "GET /ui/buttons/category?id=" with the
// process's fragment cache after a catalogue write (so the popup is drawn
// afresh, as the first tap after any change finds it), against the
// reference in the same run: the first page of the all-items grid,
// "GET /ui/buttons/all/more?offset=0", the page the grid of every item
// answers first. One of each per iteration, timed side by side.
// Target: the tap's answer at most twice that page's bytes ("bytes_ratio")
// and time ("tap_over_page"); the rest of the category comes by scrolling,
// a page at a time ("next_page_us": one page halfway down the category,
// timed once after the loop, for the record).
//
// The all-items grid's pages themselves (BM_AllItemsPageAgainstWholeRead):
// "GET /ui/buttons/all/more" at its first page, halfway down and at its
// last page, of the same 20,000 and 100,000 items, against the reference in
// the same run: the same page cut from a read of every item, as the grid
// answered it before it read its page alone (wholeReadPage below, kept here
// for that). Both answers are the same bytes (checked). Target: every page,
// wherever it lies, at most a tenth of the whole read's time
// ("page_over_whole_read"). A page far down still steps along the index of
// shown items to its offset, so "page_us" grows a little with the offset
// (reading no rows on the way), where the whole read grows with every item.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>

#include "bench/catalogue.h"
#include "bench/paired_timing.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/salescreen/buttons_http.h"
#include "platform/http/http.h"

namespace {

namespace tilegrid = cv::tilegrid;
namespace salescreen = cv::pages::salescreen;

struct shop {
  std::unique_ptr<cv::dbtest::FreshDB> fx;
  std::shared_ptr<tilegrid::SellScreenCache> cache =
      std::make_shared<tilegrid::SellScreenCache>(tilegrid::sellScreenCacheOptions{});
};

std::shared_ptr<salescreen::TplRenderer> View() {
  static std::shared_ptr<salescreen::TplRenderer> view = []() -> std::shared_ptr<salescreen::TplRenderer> {
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) cv::l10n::InitI18n(*cat, "en");
    auto r = salescreen::NewLocaleRenderer("ui/layouts/base.html", "ui/pages/index.html", "ui/partials/buttons.html",
                                           "en");
    if (!r) return nullptr;
    return std::make_shared<salescreen::Renderer>(std::move(*r));
  }();
  return view;
}

shop& Shop(benchmark::State& state, int items) {
  static std::map<int, std::unique_ptr<shop>> shops;
  auto& s = shops[items];
  if (!s) {
    s = std::make_unique<shop>();
    s->fx = cv::benchsupport::Catalogue(state, items);
  }
  return *s;
}

struct answer {
  int status = 0;
  size_t bytes = 0;
  std::shared_ptr<const std::string> body;
};

answer Ask(salescreen::ButtonsHTTP& grid, void (salescreen::ButtonsHTTP::*fn)(cv::http::ResponseWriter&,
                                                                             cv::http::Request&),
           const std::string& target) {
  auto req = *cv::http::Request::New("GET", target);
  tilegrid::bufferedResponse w;
  (grid.*fn)(w, *req);
  auto resp = w.Finish();
  return {resp.Status, resp.Body ? resp.Body->size() : 0, resp.Body};
}

void BM_CategoryTapAgainstAllItemsFirstPage(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  shop& s = Shop(state, items);
  auto view = View();
  if (!view) return state.SkipWithError("templates did not parse");
  cv::Context ctx;
  salescreen::ButtonsHTTP popup{.Store = tilegrid::ButtonStore(s.fx->db()), .View = view, .Cache = s.cache,
                                .Locale = "en"};
  salescreen::ButtonsHTTP page{.Store = tilegrid::ButtonStore(s.fx->db()), .View = view};
  cv::benchsupport::PairedTiming timing;
  answer tap, first;
  for (auto _ : state) {
    // Any catalogue write moves the counters: the next tap draws afresh.
    s.fx->db()
        .Exec(ctx, "UPDATE items SET base_price = base_price + 1 WHERE id = 'item-00000'")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    tap = timing.Measured([&] { return Ask(popup, &salescreen::ButtonsHTTP::CategoryItems, "/ui/buttons/category?id="); });
    first = timing.Reference([&] { return Ask(page, &salescreen::ButtonsHTTP::AllMore, "/ui/buttons/all/more?offset=0"); });
    if (tap.status != 200 || first.status != 200) state.SkipWithError("a request failed");
  }
  timing.Report(state, "tap", "all_items_page", "tap_over_page");
  // For the record: a page far down the category, as scrolling asks for it.
  const std::string deep = fmt::format("/ui/buttons/category?id=&offset={}", items / 2);
  auto t0 = std::chrono::steady_clock::now();
  answer later = Ask(popup, &salescreen::ButtonsHTTP::CategoryItems, deep);
  state.counters["next_page_us"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  if (later.status != 200) state.SkipWithError("a later page failed");
  state.counters["tap_bytes"] = static_cast<double>(tap.bytes);
  state.counters["page_bytes"] = static_cast<double>(first.bytes);
  state.counters["bytes_ratio"] = first.bytes ? static_cast<double>(tap.bytes) / static_cast<double>(first.bytes) : 0;
}
BENCHMARK(BM_CategoryTapAgainstAllItemsFirstPage)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The reference: the all-items grid's page (chip "All") as it was answered
// from a read of every item, the shown ones then cut to the page.
answer wholeReadPage(salescreen::ButtonsHTTP& grid, size_t offset) {
  cv::Context ctx;
  std::vector<tilegrid::Button> shown;
  if (auto all = grid.Store.loadAllActive(ctx)) {
    for (auto& b : all->Buttons) {
      if (!b.Hidden) shown.push_back(std::move(b));
    }
  }
  std::vector<tilegrid::Button> page;
  for (size_t i = offset; i < shown.size() && page.size() < salescreen::kAllItemsPage; ++i) page.push_back(shown[i]);
  const bool more = offset + salescreen::kAllItemsPage < shown.size();
  cv::tmpl::Map data{{"Buttons", cv::tmpl::Value(tilegrid::ToVM(page))},
                     {"HasMore", cv::tmpl::Value(more)},
                     {"NextOffset", cv::tmpl::Value(static_cast<int64_t>(offset + page.size()))},
                     {"Category", cv::tmpl::Value(std::string())},
                     {"Filtered", cv::tmpl::Value(false)}};
  tilegrid::bufferedResponse w;
  grid.View->Render(w, "all-more-fragment", cv::tmpl::Value(std::move(data))).Ignore("a failure shows as a short page");
  auto resp = w.Finish();
  return {resp.Status, resp.Body ? resp.Body->size() : 0, resp.Body};
}

// range(0): items; range(1): where the page lies, 0 first, 1 halfway, 2 last.
void BM_AllItemsPageAgainstWholeRead(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const size_t page_size = salescreen::kAllItemsPage;
  const size_t offset = state.range(1) == 0   ? 0
                        : state.range(1) == 1 ? static_cast<size_t>(items) / 2
                                              : static_cast<size_t>(items) - page_size;
  shop& s = Shop(state, items);
  auto view = View();
  if (!view) return state.SkipWithError("templates did not parse");
  salescreen::ButtonsHTTP grid{.Store = tilegrid::ButtonStore(s.fx->db()), .View = view};
  const std::string target = fmt::format("/ui/buttons/all/more?offset={}", offset);
  cv::benchsupport::PairedTiming timing;
  answer page, whole;
  for (auto _ : state) {
    page = timing.Measured([&] { return Ask(grid, &salescreen::ButtonsHTTP::AllMore, target); });
    whole = timing.Reference([&] { return wholeReadPage(grid, offset); });
    if (page.status != 200 || whole.status != 200) state.SkipWithError("a page failed");
  }
  if (!page.body || !whole.body || *page.body != *whole.body) {
    state.SkipWithError("the page and the whole read's page differ");
  }
  timing.Report(state, "page", "whole_read", "page_over_whole_read");
  state.counters["offset"] = static_cast<double>(offset);
  state.counters["page_bytes"] = static_cast<double>(page.bytes);
}
BENCHMARK(BM_AllItemsPageAgainstWholeRead)
    ->ArgsProduct({{20000, 100000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
