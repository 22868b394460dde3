// Costs on every page render: a catalogue look-up, a plural message and a money
// text. The catalogue has the size of the built-in one (4672 English keys, 3920
// in each other language) with shop and plug-in layers installed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/config/i18n.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"

namespace {

// Counts heap allocations, so the look-up's "no allocation" shows as a figure.
std::atomic<long> g_allocations{0};

}  // namespace

// The counting operator new pairs malloc with free; GCC cannot see that through
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class SyntheticFS final : public cv::config::FS {
 public:
  cv::Result<std::vector<Entry>> ReadDir() const override {
    return std::vector<Entry>{{"ar.json"}, {"en.json"}, {"fa.json"}, {"tr.json"}};
  }
  cv::Result<std::string> ReadFile(std::string_view name) const override {
    int keys = name == "en.json" ? 4672 : 3920;
    std::string out = "{";
    for (int i = 0; i < keys; ++i) {
      if (i) out += ",";
      out += "\"screen" + std::to_string(i % 40) + ".label.key_" + std::to_string(i) + "\": \"Text number " +
             std::to_string(i) + " for " + std::string(name) + "\"";
    }
    out += ",\"categories.item_count_plural\": \"{count, plural, one {# item} other {# items}}\"}";
    return out;
  }
};

void Publish() {
  [[maybe_unused]] static bool done = [] {
    auto cat = cv::config::NewI18nFS(SyntheticFS(), "en");
    if (!cat) std::abort();
    (*cat)->SetOverlays({{"en", {{"plugin.label", "From a plug-in"}}}});
    (*cat)->SetShopOverrides({{"en", {{"screen1.label.key_1", "Shop text"}}}, {"tr", {{"x", "y"}}}});
    cv::l10n::InitI18n(*cat, "en");
    cv::l10n::InitCurrency("GBP");
    cv::l10n::InitCurrencyDisplay("auto");
    return true;
  }();
}

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// A key of the asked language's own base catalogue.
void BM_T_PresentKey(benchmark::State& state) {
  Publish();
  long before = g_allocations.load();
  for (auto _ : state) {
    auto t = cv::l10n::T("tr", "screen7.label.key_2007");
    benchmark::DoNotOptimize(t.view().data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_T_PresentKey);

// A key that only English has, asked for a regional locale: every candidate
// before "en" misses.
void BM_T_EnglishFallback(benchmark::State& state) {
  Publish();
  long before = g_allocations.load();
  for (auto _ : state) {
    auto t = cv::l10n::T("fa-IR", "screen32.label.key_4632");
    benchmark::DoNotOptimize(t.view().data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_T_EnglishFallback);

void BM_TM_Plural(benchmark::State& state) {
  Publish();
  int n = 0;
  for (auto _ : state) {
    auto s = cv::l10n::TM("en", "categories.item_count_plural", {{"count", 1000 + (n++ & 7)}});
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_TM_Plural);

void BM_TM_PluralArabicDigits(benchmark::State& state) {
  Publish();
  for (auto _ : state) {
    auto s = cv::l10n::TM("ar", "categories.item_count_plural", {{"count", "1.5"}});
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_TM_PluralArabicDigits);

void BM_FormatMoneyDisplay(benchmark::State& state) {
  Publish();
  for (auto _ : state) {
    auto s = cv::l10n::FormatMoneyDisplay(123456, "en");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FormatMoneyDisplay);

void BM_FormatMoneyDisplayPersian(benchmark::State& state) {
  Publish();
  for (auto _ : state) {
    auto s = cv::l10n::FormatMoneyDisplay(-123456, "fa");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FormatMoneyDisplayPersian);

}  // namespace
