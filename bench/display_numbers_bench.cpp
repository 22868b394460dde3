// The next order number on a busy till: 100,000 sales in the books and the
// whole 99-number block of the main till on open orders, so every draw tries
// all 99 candidates before it reuses the oldest. The pointer is stored, as
// on any till after its first sale. Each draw runs in a write
// transaction that is rolled back, as a failed sale would leave it.
#include <benchmark/benchmark.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sales_repo.h"

namespace cv {
namespace {

void BM_NextDisplayNoFullBlock(benchmark::State& state) {
  auto fx = dbtest::FreshDB::Make();
  if (!fx) {
    state.SkipWithError(fx.error().message().c_str());
    return;
  }
  db::DB& db = (*fx)->db();
  Context ctx;
  auto seeded = db.Exec(ctx,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                        "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, display_no, order_status) "
                        "SELECT 's' || i, printf('%09d', i), 100, 100, "
                        "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || (i * 60) || ' seconds'), "
                        "CAST((i % 99) + 1 AS TEXT), CASE WHEN i > 100000 - 99 THEN '' ELSE 'collected' END FROM n");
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
  for (auto _ : state) {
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
}
BENCHMARK(BM_NextDisplayNoFullBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
