// What the connections' statement caches save on a path made of small
// queries: a scanned EAN-13 resolved to a priced line (a handful of point
// look-ups), and a sale-sized write transaction (BEGIN, a few inserts and
// reads, COMMIT). Each runs with the caches (1) and, as its reference in the
// same run, with every statement prepared for its one use (0); "prepares" is
// how many statements one operation compiled.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench/catalogue.h"
#include "internal/catalog/code_resolution.h"
#include "internal/db/db.h"
#include "internal/db/prepare_count.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

constexpr int kItems = 2000;

// The catalogue, and a table for the transaction's lines.
dbtest::FreshDB& Shop(benchmark::State& state) {
  static dbtest::FreshDB* fx = [&] {
    auto* out = benchsupport::Catalogue(state, kItems).release();
    out->db()
        .Exec(Context(), "CREATE TABLE bench_lines (sale TEXT, item TEXT, qty INTEGER, price INTEGER)")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    return out;
  }();
  return *fx;
}

void finish(benchmark::State& state, uint64_t prepares_before) {
  db::SetStatementCaching(true);
  state.counters["prepares"] = benchmark::Counter(static_cast<double>(db::PreparesSoFar() - prepares_before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_ResolveScannedCode(benchmark::State& state) {
  auto& fx = Shop(state);
  catalog::CodeResolutionRepo repo(fx.db());
  Context ctx;
  std::string code = benchsupport::EAN13(400000000000 + 2 * 1234);
  db::SetStatementCaching(state.range(0) != 0);
  (void)repo.ResolveShortcutLineDecodedExact(ctx, fx.db(), code);  // the kept statements are there
  uint64_t before = db::PreparesSoFar();
  for (auto _ : state) {
    auto r = repo.ResolveShortcutLineDecodedExact(ctx, fx.db(), code);
    if (!r || r->Line.ItemID != "item-01234") {
      state.SkipWithError("not resolved");
      break;
    }
    benchmark::DoNotOptimize(r->Line.Price);
  }
  finish(state, before);
}
BENCHMARK(BM_ResolveScannedCode)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Writes roll back, so every iteration works on the same rows and the disk
// is never synced: what is left is the statements' own cost.
void BM_SaleSizedTransaction(benchmark::State& state) {
  auto& fx = Shop(state);
  Context ctx;
  auto once = [&](int n) -> Status {
    auto tx = fx.db().Begin(ctx);
    if (!tx) return Fail(tx.error());
    for (int l = 0; l < 5; ++l) {
      std::string item = fmt::format("item-{:05}", (n * 5 + l) % kItems);
      auto price = tx->QueryRow(ctx, "SELECT base_price FROM items WHERE id = ?", item).Get<int64_t>();
      if (!price) return Fail(price.error());
      if (auto r = tx->Exec(ctx, "INSERT INTO bench_lines (sale, item, qty, price) VALUES (?, ?, 1, ?)", "s", item,
                            *price);
          !r) {
        return Fail(r.error());
      }
    }
    auto total = tx->QueryRow(ctx, "SELECT SUM(price) FROM bench_lines WHERE sale = ?", "s").Get<int64_t>();
    if (!total) return Fail(total.error());
    return tx->Rollback();
  };
  db::SetStatementCaching(state.range(0) != 0);
  // Warms the cache before the timing; the answer is not measured.
  (void)once(0);
  uint64_t before = db::PreparesSoFar();
  int n = 0;
  for (auto _ : state) {
    if (auto st = once(++n); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  finish(state, before);
}
BENCHMARK(BM_SaleSizedTransaction)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
