// The live basket: adding a line to a basket of 30 lines, which merges it in
// and recomputes every total (the cashier's scan), with and without the
// plug-in askers installed (with them the computation runs outside the
// basket lock); and the basket view of 30 lines as the JSON the sale screen
// receives.
#include <benchmark/benchmark.h>

#include <chrono>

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
  (void)svc->UpdateLineByKey(key, money::Money::FromMinor(50), 2);
  (void)svc->SetDiscountPercent(500);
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

}  // namespace
}  // namespace cv
