// The catalogue's hot reads: the item list and the export over a large
// catalogue, the prices of one sale-screen grid page, and the decoding of a
// scanned code.
#include <benchmark/benchmark.h>

#include <memory>

#include "catimport/barcode/barcode.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

// A catalogue of n items in 20 categories, each item with a barcode, a stock
// row and prices_per_item price rows (the last one open, the others ended).
std::unique_ptr<dbtest::FreshDB> Catalogue(benchmark::State& state, int n, int prices_per_item,
                                           std::vector<std::string>* ids) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto now = ToTime(std::chrono::system_clock::now());
  auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
    for (int c = 0; c < 20; ++c) {
      if (auto r = tx.Exec(ctx, "INSERT INTO categories (id, name, sort_order) VALUES (?, ?, ?)", fmt::format("c{}", c),
                           fmt::format("Category {}", c), c);
          !r) {
        return Fail(r.error());
      }
    }
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("item-{:05}", i);
      if (ids) ids->push_back(id);
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO items (id, sku, name, base_price, category_id, tax_code_id, description) "
                           "VALUES (?, ?, ?, ?, ?, 'tax_std', 'A plain description')",
                           id, fmt::format("SKU-{:05}", i), fmt::format("Item {:05}", (i * 7919) % n), 100 + i % 900,
                           fmt::format("c{}", i % 20));
          !r) {
        return Fail(r.error());
      }
      if (auto r = tx.Exec(ctx, "INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES (?, ?, 1)",
                           fmt::format("40{:011}", i), id);
          !r) {
        return Fail(r.error());
      }
      if (auto r = tx.Exec(ctx, "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES (?, ?, 'loc_main', 5)",
                           "inv-" + id, id);
          !r) {
        return Fail(r.error());
      }
      for (int p = 0; p < prices_per_item; ++p) {
        std::string starts = FormatRFC3339(now - std::chrono::hours(24 * (prices_per_item - p)), 3600);
        std::optional<std::string> ends;
        if (p + 1 < prices_per_item) ends = FormatRFC3339(now - std::chrono::hours(24 * (prices_per_item - p - 1)), 3600);
        if (auto r = tx.Exec(ctx,
                             "INSERT INTO price_history (id, item_id, price, starts_at, ends_at) VALUES (?, ?, ?, ?, ?)",
                             fmt::format("{}-p{}", id, p), id, 200 + p, starts, ends);
            !r) {
          return Fail(r.error());
        }
      }
    }
    return Ok();
  });
  if (!st) state.SkipWithError(st.error().message().c_str());
  return fx;
}

void BM_ListItems10k(benchmark::State& state) {
  auto fx = Catalogue(state, 10000, 0, nullptr);
  catalog::CatalogRepo repo;
  Context ctx;
  for (auto _ : state) {
    auto items = repo.ListItems(ctx, fx->db());
    if (!items || items->size() != 10000) {
      state.SkipWithError("list items");
      return;
    }
    benchmark::DoNotOptimize(items->data());
  }
}
BENCHMARK(BM_ListItems10k)->Unit(benchmark::kMillisecond);

void BM_ExportRows10k(benchmark::State& state) {
  auto fx = Catalogue(state, 10000, 0, nullptr);
  catalog::CatalogRepo repo;
  Context ctx;
  for (auto _ : state) {
    auto rows = repo.ExportRows(ctx, fx->db());
    if (!rows || rows->size() != 10000) {
      state.SkipWithError("export rows");
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
}
BENCHMARK(BM_ExportRows10k)->Unit(benchmark::kMillisecond);

// One grid page of the sale screen: 500 items of a 10,000-item catalogue,
// each with 10 price rows. Target: under 10 ms.
void BM_ItemCurrentPricesGridPage(benchmark::State& state) {
  std::vector<std::string> ids;
  auto fx = Catalogue(state, 10000, 10, &ids);
  catalog::CatalogRepo repo;
  Context ctx;
  std::vector<std::string> page(ids.begin() + 3000, ids.begin() + 3500);
  for (auto _ : state) {
    auto prices = repo.ItemCurrentPrices(ctx, fx->db(), page);
    if (!prices || prices->size() != 500 || prices->begin()->second != 209) {
      state.SkipWithError("item current prices");
      return;
    }
    benchmark::DoNotOptimize(prices->size());
  }
}
BENCHMARK(BM_ItemCurrentPricesGridPage)->Unit(benchmark::kMillisecond);

// A scan at the till with the shop's default symbologies (every plain kind)
// plus both scale labels. Target: under 2 µs.
void BM_MatchScannedCode(benchmark::State& state) {
  barcode::Registry r = barcode::Default();
  std::vector<std::string> enabled = r.IDs();
  const std::string codes[] = {"4006381333931", "2123456012347", "96385074", "SKU-00042"};
  const std::string& code = codes[state.range(0)];
  for (auto _ : state) {
    auto d = r.Match(enabled, code);
    benchmark::DoNotOptimize(d);
  }
  state.SetLabel(code);
}
BENCHMARK(BM_MatchScannedCode)->DenseRange(0, 3)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace cv
