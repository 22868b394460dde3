// The stock screen's figures over 5,000 items (a tenth sold as variants) with
// 28 days of sales, 300 sales of 3 lines a day: the table with its forecast
// (levels, never-stocked rows and both sell-rate maps) and the low-stock list
// of one location. Target: each under 200 ms. A fresh migrated database file
// with the till's pragmas; the books are generated in SQL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/pages/stockscreens/inventory_page.h"
#include "internal/stock/stock_repo.h"
#include "platform/http/request.h"

namespace cv {
namespace {

constexpr const char* kNow = "2026-03-14T12:00:00Z";
constexpr int kItems = 5000;
constexpr int kSales = 28 * 300;

std::unique_ptr<dbtest::FreshDB> Shop(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  db::DB& d = fx->db();
  auto setup = [&](const std::string& sql) {
    if (auto r = d.Exec(ctx, sql); !r) state.SkipWithError(fmt::format("setup: {}", r.error()).c_str());
  };
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO items (id, name, sku, base_price, reorder_level, lead_time_days) "
      "SELECT 'it' || i, 'Item ' || i, 'SKU-' || i, 100 + i, i % 12, i % 5 FROM k",
      kItems));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM k WHERE i + 10 < {0}) "
      "INSERT INTO item_variants (id, item_id, name, price) SELECT 'v' || i, 'it' || i, 'Large', 200 FROM k",
      kItems));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO inventory (id, item_id, variant_id, location_id, quantity) "
      "SELECT 'inv' || i, CASE WHEN i % 10 = 0 THEN NULL ELSE 'it' || i END, CASE WHEN i % 10 = 0 THEN 'v' || i END, "
      "CASE WHEN i % 3 = 0 THEN 'loc_back' ELSE 'loc_main' END, i % 17 FROM k",
      kItems));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, local_date) "
      "SELECT 's' || i, 'R-' || i, 1000, 1000, strftime('%Y-%m-%dT%H:%M:%SZ', '{1}', '-' || (i * 288) || ' seconds'), "
      "date('{1}', '-' || (i * 288) || ' seconds') FROM k",
      kSales, kNow));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}), "
      "l(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM l WHERE j + 1 < 3), "
      "pick AS (SELECT i, j, (i * 7919 + j * 104729) % {1} AS it FROM k, l) "
      "INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, quantity, unit_price, "
      "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
      "SELECT 'l' || i || '-' || j, 's' || i, j, CASE WHEN it % 10 = 0 THEN NULL ELSE 'it' || it END, "
      "CASE WHEN it % 10 = 0 THEN 'v' || it END, 'Item ' || it, 1 + (i % 3), 300, 2000, 50, 250, 300 FROM pick",
      kSales, kItems));
  return fx;
}

void BM_StockTableWithForecast(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  auto fx = Shop(state);
  pages::Deps deps;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  auto req = http::Request::New("GET", "/ui/inventory/stock-table");
  if (!req) {
    state.SkipWithError("request");
    return;
  }
  size_t rows = 0;
  int64_t running_out = 0;
  for (auto _ : state) {
    auto d = pages::stockscreens::stockLevelsForDisplay(**req, deps);
    rows = d.Rows.size();
    running_out = d.RunningOut;
    benchmark::DoNotOptimize(d);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["running_out"] = static_cast<double>(running_out);
}
BENCHMARK(BM_StockTableWithForecast)->Unit(benchmark::kMillisecond);

void BM_LowStockOneLocation(benchmark::State& state) {
  auto fx = Shop(state);
  Context ctx;
  stock::StockRepo repo;
  size_t rows = 0;
  for (auto _ : state) {
    auto list = repo.LowStockItemsFor(ctx, fx->db(), "loc_main", false);
    if (!list) {
      state.SkipWithError(fmt::format("{}", list.error()).c_str());
      break;
    }
    rows = list->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LowStockOneLocation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
