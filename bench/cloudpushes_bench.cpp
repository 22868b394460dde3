// The catalogue snapshot the cloud push builds and hashes, 20,000 items and
// 50,000 stock rows, beside the same rows written as plain JSON in the same
// run (the target: at most twice the reference).
#include <benchmark/benchmark.h>

#include "internal/catalog/snapshot.h"
#include "internal/cloud/pushes/pushes.h"
#include "internal/stock/locations_repo.h"
#include "internal/stock/stock_levels.h"
#include "internal/tills/registers_repo.h"

namespace cv::cloudsync {
namespace {

struct Rows {
  std::vector<catalog::SnapshotItem> items;
  std::vector<stock::LowStockItem> stock;
  std::vector<stock::StockLocationAdmin> locations;
  std::vector<tills::RegisterAdmin> registers;
};

const Rows& Catalogue() {
  static Rows r = [] {
    Rows r;
    for (int i = 0; i < 20000; ++i) {
      std::string id = fmt::format("item-{:05d}", i);
      r.items.push_back({.ID = id,
                         .Name = fmt::format("Item number {}", i),
                         .SKU = fmt::format("SKU{:05d}", i),
                         .PriceMinor = 100 + i,
                         .CategoryID = fmt::format("cat-{}", i % 20),
                         .Active = true,
                         .ItemType = "standard",
                         .Barcodes = {fmt::format("400{:010d}", i)}});
    }
    for (int i = 0; i < 50000; ++i) {
      r.stock.push_back({.ItemID = fmt::format("item-{:05d}", i % 20000),
                         .Name = "n",
                         .LocationID = fmt::format("loc-{}", i / 20000),
                         .CurrentQty = static_cast<double>(i % 37)});
    }
    return r;
  }();
  return r;
}

void BM_SnapshotBuiltAndHashed(benchmark::State& state) {
  const Rows& r = Catalogue();
  for (auto _ : state) {
    std::vector<catalog::SnapshotItem> items = r.items;
    SnapshotSources s{.store_id = "store-1", .items = &items, .stock = &r.stock, .locations = &r.locations,
                      .registers = &r.registers, .image_sha256 = [](std::string_view) { return std::string(); }};
    auto [body, n] = buildSnapshotBody(s);
    benchmark::DoNotOptimize(sha256Hex(body));
  }
}
BENCHMARK(BM_SnapshotBuiltAndHashed)->Unit(benchmark::kMillisecond);

// Reference: the same fields of the same rows as plain JSON, without key
// order, hashing or the picture and icon rules.
void BM_SameRowsAsPlainJSON(benchmark::State& state) {
  const Rows& r = Catalogue();
  for (auto _ : state) {
    std::vector<catalog::SnapshotItem> items = r.items;
    json doc = {{"items", json::array()}, {"stock", json::array()}};
    for (const auto& i : items) {
      doc["items"].push_back({{"id", i.ID}, {"name", i.Name}, {"sku", i.SKU}, {"price_minor", i.PriceMinor},
                              {"category_id", i.CategoryID}, {"color", i.Color}, {"active", i.Active},
                              {"is_weighed", i.IsWeighed}, {"stock_untracked", i.StockUntracked},
                              {"age_restricted", i.AgeRestricted}, {"item_type", i.ItemType}, {"qty", 0.0},
                              {"barcode", i.Barcodes.front()}, {"barcodes", i.Barcodes},
                              {"modifier_group_ids", i.ModifierGroupIDs},
                              {"modifier_opt_out_ids", i.ModifierOptOutIDs},
                              {"effective_modifier_group_ids", i.EffectiveModifierGroupIDs},
                              {"option_set_ids", i.OptionSetIDs}, {"variants", json::array()},
                              {"image_sha256", ""}, {"icon", i.Icon}, {"icon_stored", i.Icon}});
    }
    for (const auto& s : r.stock) {
      doc["stock"].push_back({{"item_id", s.ItemID}, {"variant_id", s.VariantID}, {"location_id", s.LocationID},
                              {"qty", s.CurrentQty}});
    }
    benchmark::DoNotOptimize(doc.dump());
  }
}
BENCHMARK(BM_SameRowsAsPlainJSON)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv::cloudsync
