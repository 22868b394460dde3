// The end-of-day close over a busy day: 10,000 sales of 3 lines and 1-2
// payments on a fresh migrated database file. BM_Close runs the whole close
// (the mark, figures, tax bands, archive, audit; no printer, and no wait for
// the bound second, which a real close spends idle before its mark): target
// under 1 s, and at most 1.5 times the summary alone (EndOfDayInstant over
// the same window), which each iteration runs after the close
// ("close_over_summary"): the figures are the close's own work, the rest is
// what it adds. BM_EndOfDayInstant is the summary on its own.
// BM_CloseSnapshot is the close's read: the mark (the write lock taken, the
// snapshot begun, the lock given back; "hold_us", the lock's time) and the
// window's figures and bands read from the snapshot. The close holding the
// till at the books' size is bench_close_beside_sales.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "bench/busy_day.h"
#include "bench/paired_timing.h"

namespace cv {
namespace {

using benchday::Day;

void BM_EndOfDayInstant(benchmark::State& state) {
  auto fx = Day(state, static_cast<int>(state.range(0)));
  reports::ReportsRepo repo;
  Context ctx;
  Time to = ParseRFC3339("2026-03-15T12:00:01Z")->time;
  for (auto _ : state) {
    auto r = repo.EndOfDayInstant(ctx, fx->db(), Time{}, to);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EndOfDayInstant)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Close(benchmark::State& state) {
  auto fx = Day(state, static_cast<int>(state.range(0)));
  pages::Deps deps;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  clock::ScopedPin pin(ParseRFC3339("2026-03-15T12:00:00Z")->time);
  pages::reportscreens::eodClock().WaitUntil = [](const Context&, Time) -> Status { return Ok(); };
  Context ctx;
  reports::ReportsRepo repo;
  Time to = ParseRFC3339("2026-03-15T12:00:01Z")->time;
  benchsupport::PairedTiming t;
  for (auto _ : state) {
    const bool closed = t.Measured([&] {
      auto r = pages::reportscreens::generateEOD(ctx, deps, "system", "", "");
      if (!r || !*r) state.SkipWithError(r ? "not created" : r.error().message().c_str());
      return r && *r;
    });
    state.PauseTiming();
    // Every close covers the whole day again.
    if (!fx->db().Exec(ctx, "DELETE FROM report_archive")) state.SkipWithError("reset");
    state.ResumeTiming();
    const bool summed = t.Reference([&] {
      auto r = repo.EndOfDayInstant(ctx, fx->db(), Time{}, to);
      benchmark::DoNotOptimize(r);
      return static_cast<bool>(r);
    });
    if (!closed || !summed) break;
  }
  t.Report(state, "close", "summary", "close_over_summary");
  pages::reportscreens::eodClock().WaitUntil = pages::reportscreens::waitUntilWall;
}
BENCHMARK(BM_Close)->Arg(10000)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloseSnapshot(benchmark::State& state) {
  auto fx = Day(state, static_cast<int>(state.range(0)));
  reports::ReportsRepo repo;
  Context ctx;
  Time to = ParseRFC3339("2026-03-15T12:00:01Z")->time;
  std::chrono::nanoseconds held_total{};
  for (auto _ : state) {
    std::chrono::nanoseconds held{};
    auto snapshot = db::TxScope::BeginSnapshot(ctx, fx->db(), &held);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message().c_str());
      break;
    }
    held_total += held;
    auto r = pages::reportscreens::readEODWindow(ctx, *snapshot, repo, Time{}, to, reports::WindowBooks::kAll);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
    if (!snapshot->Commit()) state.SkipWithError("end the snapshot");
  }
  state.counters["hold_us"] =
      std::chrono::duration<double, std::micro>(held_total).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CloseSnapshot)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv
