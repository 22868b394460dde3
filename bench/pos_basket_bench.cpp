// The live basket: adding a line to a basket of 30 lines, which merges it in
// and recomputes every total (the cashier's scan), with and without the
// plug-in askers installed (with them the computation runs outside the
// basket lock); and the basket view of 30 lines as the JSON the sale screen
// receives; the tax-plug-in asker answering from its cache to eight tills at
// once, against a bare mutex-guarded map look-up of the same keys (target:
// at most three times the reference).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/signing/tax_rate_asker.h"

#include "internal/pos/basket_json.h"
#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"

namespace cv {
namespace {

constexpr int kLines = 30;

// A basket of 30 lines as a busy café sees them: names, pictures, two tax
// rates, some modifiers and a line discount, prices including tax, a 10 %
// service charge and a sale discount.
std::unique_ptr<pos::Service> Basket30(bool askers) {
  auto svc = pos::NewServiceWithResolver(
      {.TaxInclusive = true, .TaxRateBasisPoints = 2000, .ServiceChargeRateBasisPoints = 1000}, nullptr);
  if (askers) {
    svc->SetTaxRateAsker(pos::NoPluginTaxRateAsker());
    svc->SetChargePolicyAsker(pos::NoPluginChargePolicyAsker());
  }
  for (int i = 0; i < kLines; ++i) {
    pos::BasketLine l = pos::postest::Item(fmt::format("SKU-{:04d}", i), fmt::format("Menu item number {}", i),
                                           250 + 10 * i, i % 3 ? 2000 : 500);
    l.ImageURL = fmt::format("/media/items/thumb-{:04d}.webp", i);
    std::vector<sales::SelectedModifier> mods;
    if (i % 4 == 0) mods = {{.GroupID = "milk", .OptionID = "oat", .GroupName = "Milk", .OptionName = "Oat",
                             .PriceDeltaMinor = 40}};
    svc->AddLineWithModifiers(std::move(mods), 1 + i % 3, l);
  }
  auto key = svc->Lines()[3].LineKey;
  svc->UpdateLineByKey(key, money::Money::FromMinor(50), 2).Ignore("only the time it takes is measured");
  svc->SetDiscountPercent(500).Ignore("only the time it takes is measured");
  return svc;
}

// Times the add alone; the line is taken out again untimed so every round
// adds to the same 30 lines.
void AddLineTo30(benchmark::State& state, bool askers) {
  auto svc = Basket30(askers);
  pos::BasketLine extra = pos::postest::Item("SKU-EXTRA", "A new item on the menu", 390, 2000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pos::Basket view = svc->AddLineWithModifiers({}, 1, extra);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(view);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    svc->RemoveLine(view.Lines.back().LineKey);
  }
}

void BM_BasketAddLineTo30(benchmark::State& state) { AddLineTo30(state, false); }
void BM_BasketAddLineTo30WithAskers(benchmark::State& state) { AddLineTo30(state, true); }
BENCHMARK(BM_BasketAddLineTo30)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BasketAddLineTo30WithAskers)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A scan of a code already in the basket: the line grows, nothing is added.
void BM_BasketScanMergeInto30(benchmark::State& state) {
  auto resolver = std::make_shared<pos::postest::MapResolver>();
  resolver->Put("SKU-0005", pos::postest::Item("SKU-0005", "Menu item number 5", 300, 2000));
  auto svc = pos::NewServiceWithResolver({.TaxInclusive = true, .TaxRateBasisPoints = 2000}, resolver);
  for (int i = 0; i < kLines; ++i) {
    svc->AddLineWithModifiers({}, 1, pos::postest::Item(fmt::format("SKU-{:04d}", i), "Menu item", 250 + i, 2000));
  }
  for (auto _ : state) benchmark::DoNotOptimize(svc->Scan("SKU-0005"));
}
BENCHMARK(BM_BasketScanMergeInto30)->Unit(benchmark::kMicrosecond);

void BM_BasketViewJSON30(benchmark::State& state) {
  const pos::Basket view = Basket30(false)->Basket();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = pos::BasketJSON(view);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BasketViewJSON30)->Unit(benchmark::kMicrosecond);

constexpr int kTaxKeys = 64;

const std::vector<pos::BasketLine>& taxLines() {
  static const auto* lines = [] {
    auto* v = new std::vector<pos::BasketLine>;
    for (int i = 0; i < kTaxKeys; ++i) {
      pos::BasketLine l = pos::postest::Item(fmt::format("SKU-{:04d}", i), "Menu item", 250, 1900);
      l.ItemID = fmt::format("item-{:04d}", i);
      l.TaxCodeID = i % 2 ? "tc-food" : "tc-drink";
      v->push_back(std::move(l));
    }
    return v;
  }();
  return *lines;
}

// The real plug-in bus with one tax plug-in subscribed that answers every
// line; after the first round every ask is a cache hit.
void BM_AskTaxRateBPCacheHit(benchmark::State& state) {
  static auto* asker = [] {
    static dbtest::TempDir dir("cv-bench-tax-asks");
    std::shared_ptr<db::DB> db = db::Open(dir.Join("bench.db")).value();
    Context ctx;
    for (std::string_view sql : {
             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
             "min_pos_version, api_version, published_at) VALUES ('tax', '1.0.0', 'Tax', 'wasm', 'plugin.wasm', "
             "'', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
             "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
             "('tax', 'Tax', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')",
             "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('tax/ask', 'tax', 'tax.rate.ask', "
             "'run')",
             "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES ('tax/events', 'tax', "
             "'events:receive', 1)"}) {
      // value() throws on a failed setup, which ends the benchmark.
      (void)db->Exec(ctx, sql).value();
    }
    // value() throws on a failed setup, which ends the benchmark.
    (void)eventbus::SharedBus(db)
        .SubscribeWithHandler(ctx, "tax", {"tax.rate.ask"},
                              [](const Context&, const eventbus::Event&) -> Result<std::string> {
                                return std::string(R"({"rate_bp":700})");
                              })
        .value();
    auto* a = new pages::signing::pluginTaxRateAsker(db);
    // Warms the asker's cache before the timing; the answers are not measured.
    for (const auto& l : taxLines()) (void)a->AskTaxRateBP(l, "takeaway");
    return a;
  }();
  const auto& lines = taxLines();
  size_t i = state.thread_index();
  int64_t sum = 0;
  for (auto _ : state) {
    sum += asker->AskTaxRateBP(lines[i++ % kTaxKeys], "takeaway").RateBP;
  }
  if (sum != int64_t(state.iterations()) * 700) state.SkipWithError("an ask missed its rate");
}
BENCHMARK(BM_AskTaxRateBPCacheHit)->Threads(8)->UseRealTime();

// The reference: the same keys in a map behind one mutex.
void BM_TaxKeysMutexMapLookup(benchmark::State& state) {
  using Key = std::tuple<std::string, std::string, int64_t, std::string>;
  static std::mutex mu;
  static auto* map = [] {
    auto* m = new std::map<Key, int64_t>;
    for (const auto& l : taxLines()) (*m)[Key(l.ItemID, l.TaxCodeID, l.TaxRateBP, "takeaway")] = 700;
    return m;
  }();
  static const auto* keys = [] {
    auto* v = new std::vector<Key>;
    for (const auto& l : taxLines()) v->emplace_back(l.ItemID, l.TaxCodeID, l.TaxRateBP, "takeaway");
    return v;
  }();
  size_t i = state.thread_index();
  int64_t sum = 0;
  for (auto _ : state) {
    const Key& k = (*keys)[i++ % kTaxKeys];
    std::lock_guard lock(mu);
    sum += map->find(k)->second;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_TaxKeysMutexMapLookup)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace cv
