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
#include "bench/busy_day.h"

namespace cv {
namespace {

using benchday::Day;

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
