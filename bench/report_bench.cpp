// The close's summary and a shift's X report over a busy day: the close runs
// EndOfDayInstant while it holds the write lock (target under 250 ms for
// 10,000 sales of 3 lines and 1-2 payments), the X report of a 2,000-sale
// shift should come back in under 50 ms. A fresh migrated database file
// with the till's pragmas, the sales written through SalesRepo.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/tills/shifts_repo.h"

namespace cv {
namespace {

// A day of n sales from 08:00 UTC, one every four seconds, on reg-1.
std::unique_ptr<dbtest::FreshDB> Day(benchmark::State& state, int n) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  db::DB& d = fx->db();
  auto setup = [&](std::string_view sql) {
    if (!d.Exec(ctx, sql)) state.SkipWithError("setup");
  };
  setup("INSERT INTO registers (id, name) VALUES ('reg-1', 'Front')");
  setup("INSERT INTO users (id, username, display_name) VALUES ('u-1', 'anna', 'Anna')");
  setup("INSERT INTO categories (id, name) VALUES ('cat', 'Drinks')");
  setup("INSERT INTO items (id, name, base_price, category_id) VALUES ('i1', 'Tea', 200, 'cat'), "
        "('i2', 'Cake', 300, 'cat'), ('i3', 'Soup', 500, NULL)");
  sales::SalesRepo repo;
  Time start = ParseRFC3339("2026-03-14T08:00:00Z")->time;
  auto st = db::WithTx(ctx, d, [&](db::Tx& tx) -> Status {
    if (auto s = tills::ShiftsRepo().InsertShift(ctx, tx, "sh", "reg-1", 5000, "u-1", "2026-03-14T07:00:00Z"); !s) {
      return s;
    }
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("s{}", i);
      auto p = sales::salestest::Sale(id, fmt::format("R-{:09d}", i), 1000);
      p.CreatedAt = FormatRFC3339UTC(start + std::chrono::seconds(4 * i));
      p.RegisterID = "reg-1";
      p.CashierID = "u-1";
      p.TaxTotal = 160;
      if (auto s = repo.InsertSale(ctx, tx, p); !s) return s;
      std::vector<sales::SaleLineRow> lines;
      const char* items[] = {"i1", "i2", "i3"};
      for (int l = 0; l < 3; ++l) lines.push_back(sales::salestest::Line(id + "-" + std::to_string(l), id, l, items[l]));
      if (auto s = repo.InsertSaleLinesBatch(ctx, tx, lines); !s) return s;
      int pays = 1 + i % 2;
      for (int k = 0; k < pays; ++k) {
        auto pay = sales::salestest::Payment(fmt::format("{}-p{}", id, k), id, k == 0 ? "cash" : "card", 1000 / pays);
        if (auto s = repo.InsertPayment(ctx, tx, pay); !s) return s;
      }
    }
    return Ok();
  });
  if (!st) state.SkipWithError(st.error().message().c_str());
  return fx;
}

void BM_EndOfDayInstant(benchmark::State& state) {
  auto fx = Day(state, static_cast<int>(state.range(0)));
  reports::ReportsRepo repo;
  Context ctx;
  Time from = ParseRFC3339("2026-03-14T00:00:00Z")->time, to = ParseRFC3339("2026-03-15T00:00:00Z")->time;
  for (auto _ : state) {
    auto r = repo.EndOfDayInstant(ctx, fx->db(), from, to);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EndOfDayInstant)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ShiftXReport(benchmark::State& state) {
  auto fx = Day(state, static_cast<int>(state.range(0)));
  reports::ReportsRepo repo;
  Context ctx;
  Time at = ParseRFC3339("2026-03-14T20:00:00Z")->time;
  for (auto _ : state) {
    auto r = repo.ShiftXReport(ctx, fx->db(), "sh", at);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ShiftXReport)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
