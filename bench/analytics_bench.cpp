// The related-items rebuild over 50,000 sales of 3 lines in 180 days (target
// under 20 s, far inside the task's 120-second limit), a sign-in while it
// runs over 100,000 sales against a quiet one, and the seasonal forecast
// over three years of 200 sales a day (target under 2 s). Fresh
// migrated database files with the till's pragmas; the books are generated
// in SQL so that setting up takes seconds, not minutes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/analytics/analytics_repo.h"
#include "internal/analytics/related_items_repo.h"
#include "internal/auth/pin.h"
#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

constexpr const char* kNow = "2026-03-14T12:00:00Z";

// n sales from now back, one every `spacing` seconds, each of `lines` lines
// picked over `items` items by a fixed scramble; a tenth of the catalogue
// sells as variants.
std::unique_ptr<dbtest::FreshDB> Books(benchmark::State& state, int n, int spacing, int lines, int items) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  db::DB& d = fx->db();
  auto setup = [&](const std::string& sql) {
    if (auto r = d.Exec(ctx, sql); !r) state.SkipWithError(fmt::format("setup: {}", r.error()).c_str());
  };
  setup("INSERT INTO categories (id, name) VALUES ('c0', 'Drinks'), ('c1', 'Food'), ('c2', 'Home')");
  setup(
      fmt::format("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
                  "INSERT INTO items (id, name, sku, base_price, category_id) "
                  "SELECT 'it' || i, 'Item ' || i, 'SKU-' || i, 100 + i, 'c' || (i % 3) FROM k",
                  items));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM k WHERE i + 10 < {0}) "
      "INSERT INTO item_variants (id, item_id, name, price) SELECT 'v' || i, 'it' || i, 'Large', 200 FROM k",
      items));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv' || i, 'it' || i, 'loc_main', i % 7 "
      "FROM k",
      items));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, local_date) "
      "SELECT 's' || i, 'R-' || i, 1000, 1000, strftime('%Y-%m-%dT%H:%M:%SZ', '{1}', '-' || (i * {2}) || ' seconds'), "
      "date('{1}', '-' || (i * {2}) || ' seconds') FROM k",
      n, kNow, spacing));
  // The item of line l of sale i: a scramble that keeps some pairs frequent.
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}), "
      "l(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM l WHERE j + 1 < {1}), "
      "pick AS (SELECT i, j, ((i * 7919 + j * 104729) % (({2} / 4) + j * 37)) % {2} AS it FROM k, l) "
      "INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, quantity, unit_price, "
      "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
      "SELECT 'l' || i || '-' || j, 's' || i, j, CASE WHEN it % 10 = 0 THEN NULL ELSE 'it' || it END, "
      "CASE WHEN it % 10 = 0 THEN 'v' || it END, 'Item ' || it, 1 + (i % 3), 300, 2000, 50, 250, 300 FROM pick",
      n, lines, items));
  return fx;
}

void BM_RelatedItemsRebuild(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  // 50,000 sales over 180 days: one every 311 seconds.
  auto fx = Books(state, 50000, 311, 3, 2000);
  Context ctx;
  analytics::RelatedItemsRepo repo;
  int64_t rows = 0;
  for (auto _ : state) {
    auto n = repo.Rebuild(ctx, fx->db());
    if (!n) {
      state.SkipWithError(fmt::format("{}", n.error()).c_str());
      break;
    }
    rows = *n;
  }
  state.counters["pairs"] = static_cast<double>(rows);
}
BENCHMARK(BM_RelatedItemsRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// A PIN sign-in (the session written) while the rebuild rewrites every pair
// of 100,000 sales over and over on another thread, against the same
// sign-in on a quiet database in the same run.
void signInBeside(benchmark::State& state, bool rebuilding) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  // 100,000 sales over 180 days: one every 155 seconds.
  auto fx = Books(state, 100000, 155, 3, 2000);
  Context ctx;
  auth::Service svc(fx->db());
  auto user = svc.Repo().CreateUser(ctx, fx->db(), "ana", "Ana", "cashier");
  auto hash = auth::HashPIN("1111");
  if (!user || !hash || !svc.Repo().SetUserPIN(ctx, fx->db(), *user, *hash)) {
    return state.SkipWithError("no cashier");
  }
  std::atomic<bool> stop{false};
  std::thread rebuild([&] {
    while (rebuilding && !stop) {
      fx->db().Exec(ctx, "DELETE FROM related_items").Ignore("the bench's own set-up; a failure shows in its figures");
      analytics::RelatedItemsRepo()
          .Rebuild(ctx, fx->db())
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
  });
  for (auto _ : state) {
    auto r = svc.Login(ctx, "1111");
    if (!r) {
      state.SkipWithError(fmt::format("sign-in: {}", r.error()).c_str());
      break;
    }
  }
  stop = true;
  rebuild.join();
}
void BM_SignInQuiet(benchmark::State& state) { signInBeside(state, false); }
void BM_SignInDuringRelatedItemsRebuild(benchmark::State& state) { signInBeside(state, true); }
BENCHMARK(BM_SignInQuiet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignInDuringRelatedItemsRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_SeasonalForecast(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  // Three years and a month of 200 sales a day: one every 432 seconds.
  auto fx = Books(state, 200 * (3 * 365 + 30), 432, 2, 1500);
  Context ctx;
  analytics::AnalyticsRepo repo;
  size_t items = 0;
  for (auto _ : state) {
    auto got = repo.SeasonalForecast(ctx, fx->db(), 28, 10);
    if (!got) {
      state.SkipWithError(fmt::format("{}", got.error()).c_str());
      break;
    }
    items = got->Items.size() + got->Categories.size();
  }
  state.counters["rows"] = static_cast<double>(items);
}
BENCHMARK(BM_SeasonalForecast)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace cv
