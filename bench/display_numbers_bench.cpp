// The next order number on a busy till: 100,000 sales in the books (one
// line each), the newest 99 of them the open orders that hold the whole
// 99-number block of the main till, so every draw tries all 99 candidates
// before it reuses the oldest. The pointer is stored, as on any till after
// its first sale. Each draw runs in a write transaction that is rolled back,
// as a failed sale would leave it.
//
// The reference does, in the same run and the same kind of transaction, the
// work the skip cannot do without: for each of the 99 candidates the two
// indexed look-ups a held number costs at the least (the newest sale carrying
// the number on idx_sales_display_no, and a held kiosk counter order on its
// unique index), with no rule applied to what they find. The draw adds to
// that the open-order rule (the order's status and age, a line left to make,
// the returns that took lines back, a newer carrier of the number), the
// parked baskets and the pointer. Target: draw_over_reference at most 3.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sales_repo.h"

namespace cv {
namespace {

constexpr int kSales = 100000;
constexpr int kBlock = 99;

bool referenceLookups(const Context& ctx, db::Querier& q) {
  for (int n = 1; n <= kBlock; ++n) {
    std::string d = std::to_string(n);
    std::string at;
    if (!q.QueryRow(ctx, "SELECT created_at FROM sales WHERE display_no = ? ORDER BY created_at DESC LIMIT 1", d)
             .Scan(at)) {
      return false;
    }
    benchmark::DoNotOptimize(at);
    auto held = q.QueryRow(ctx, "SELECT count(*) FROM kiosk_counter_orders WHERE display_no = 'C-' || ?", d)
                    .Get<int64_t>();
    if (!held) return false;
    benchmark::DoNotOptimize(*held);
  }
  return true;
}

void BM_NextDisplayNoFullBlock(benchmark::State& state) {
  auto fx = dbtest::FreshDB::Make();
  if (!fx) {
    state.SkipWithError(fx.error().message().c_str());
    return;
  }
  db::DB& db = (*fx)->db();
  Context ctx;
  // The books: collected orders, then the 99 still being made.
  auto seeded = db.Exec(ctx,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                        "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, display_no, order_status) "
                        "SELECT 's' || i, printf('%09d', i), 100, 100, "
                        "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || (i * 60) || ' seconds'), "
                        "CAST((i % ?2) + 1 AS TEXT), CASE WHEN i > ?1 - ?2 THEN 'preparing' ELSE 'collected' END FROM n",
                        kSales, kBlock);
  if (seeded) {
    seeded = db.Exec(ctx, "INSERT INTO items (id, name, base_price) VALUES ('coffee', 'Coffee', 100)");
  }
  if (seeded) {
    seeded = db.Exec(ctx,
                     "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
                     "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
                     "SELECT 'l' || id, id, 1, 'coffee', 'Coffee', 1, 100, 0, 0, 100, 100 FROM sales");
  }
  if (!seeded) {
    state.SkipWithError(seeded.error().message().c_str());
    return;
  }
  sales::SalesRepo repo;
  // A busy till has its pointer stored: the first draw after start seeds it.
  if (auto first = repo.NextDisplayNo(ctx, db); !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration draw{}, reference{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto tx = db::TxScope::Begin(ctx, db);
      if (!tx) {
        state.SkipWithError(tx.error().message().c_str());
        return;
      }
      auto d = repo.DrawDisplayNo(ctx, *tx);
      if (!d || !d->ReusedHeld) {
        state.SkipWithError("expected a full block");
        return;
      }
      benchmark::DoNotOptimize(d->Number);
    }
    auto t1 = Clock::now();
    {
      auto tx = db::TxScope::Begin(ctx, db);
      if (!tx || !referenceLookups(ctx, *tx)) {
        state.SkipWithError("reference look-ups failed");
        return;
      }
    }
    auto t2 = Clock::now();
    draw += t1 - t0;
    reference += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["draw_us"] = std::chrono::duration<double, std::micro>(draw).count() / n;
  state.counters["reference_us"] = std::chrono::duration<double, std::micro>(reference).count() / n;
  state.counters["draw_over_reference"] =
      std::chrono::duration<double>(draw).count() / std::chrono::duration<double>(reference).count();
}
BENCHMARK(BM_NextDisplayNoFullBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
