// Replication between tills. The replay of a pushed batch of 100 sales of 10
// lines each through the main till's journal apply, beside CompleteSale of
// the same baskets on the till itself (the aim: at most 1.5 times it); and
// the stock bundle's dump and fingerprint of 50,000 stock levels beside a
// plain SELECT of the same rows (the aim: at most 3 times it).
// On one loaded core (taskset, medians of 3): the replay 0.8 to 0.85 times
// the local sales; the dump and fingerprint 37 ms beside 15 ms, 2.5 times
// (grouped in SQL along the index it was 3.6 times, written through a JSON
// library 5.6 times).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bench/books_reference.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pos/sales.h"
#include "internal/replication/journal.h"
#include "internal/syncstore/stock_bundle.h"

namespace cv {
namespace {

constexpr int kLines = 10;
constexpr int kBatch = 100;

pos::SaleInput basket() {
  pos::SaleInput in;
  in.CashierID = in.ActorID = "system";
  in.TaxInclusive = true;
  in.AllowNegativeInventory = true;
  for (int i = 0; i < kLines; ++i) {
    pos::SaleLineInput l;
    l.ItemID = "item-" + std::to_string(i);
    l.Name = "Item " + std::to_string(i);
    l.Qty = 1;
    l.UnitPrice = money::Money::FromMinor(300);
    l.TaxRateBasisPoints = 2000;
    l.LocationID = "loc_main";
    in.Lines.push_back(std::move(l));
  }
  pos::PaymentInput cash;
  cash.MethodID = "cash";
  cash.Amount = money::Money::FromMinor(300 * kLines);
  in.Payments = {cash};
  return in;
}

// The reference: the batch's baskets sold on this till.
void BM_CompleteSaleBatch(benchmark::State& state) {
  auto fx = benchref::StockedBooks(state, kLines);
  if (!fx) return;
  Context ctx;
  const pos::SaleInput base = basket();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pos::SaleInput in = base;
      if (auto id = pos::CompleteSale(ctx, fx->db(), in); !id) return state.SkipWithError(id.error().message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CompleteSaleBatch)->Unit(benchmark::kMillisecond);

// The same baskets pushed by another till: records made once, new ids and
// receipt numbers for each round (outside the timing).
void BM_ReplayJournalBatch(benchmark::State& state) {
  auto till = benchref::StockedBooks(state, kLines);
  auto main = benchref::StockedBooks(state, kLines);
  if (!till || !main) return;
  Context ctx;
  std::vector<nlohmann::json> records;
  for (int i = 0; i < kBatch; ++i) {
    pos::SaleInput in = basket();
    auto id = pos::CompleteSale(ctx, till->db(), in);
    if (!id) return state.SkipWithError(id.error().message().c_str());
    std::string receipt;
    (void)till->db().QueryRow(ctx, "SELECT receipt_no FROM sales WHERE id = ?", *id).Scan(receipt);
    auto rec = replication::buildJournal(ctx, till->db(), receipt);
    if (!rec || !*rec) return state.SkipWithError("no journal record");
    records.push_back(nlohmann::json::parse((*rec)->dump()));
  }
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < kBatch; ++i) {
      records[i]["sale"]["id"] = "r" + std::to_string(round) + "-" + std::to_string(i);
      records[i]["sale"]["receipt_no"] = "B-" + std::to_string(round) + "-" + std::to_string(i);
    }
    state.ResumeTiming();
    for (const auto& rec : records) {
      auto out = replication::applyJournal(ctx, main->db(), "till-b", "GBP", rec);
      if (out.err || !out.applied) return state.SkipWithError(out.err ? out.err->message().c_str() : out.reason.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReplayJournalBatch)->Unit(benchmark::kMillisecond);

constexpr int kStockRows = 50000;

std::unique_ptr<dbtest::FreshDB> stockedLevels(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto r = fx->db().Exec(ctx,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                         "INSERT INTO items (id, name, base_price) SELECT printf('item-%06d', i), 'Item', 100 FROM n",
                         kStockRows);
  auto s = r ? fx->db().Exec(ctx,
                             "INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv-' || id, id, "
                             "'loc_main', 7 FROM items")
             : r;
  if (!s) state.SkipWithError(s.error().message().c_str());
  return fx;
}

void BM_StockBundleDumpAndFingerprint(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  for (auto _ : state) {
    auto rows = syncstore::dumpStock(ctx, fx->db());
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(syncstore::StockFingerprint(*rows));
  }
}
BENCHMARK(BM_StockBundleDumpAndFingerprint)->Unit(benchmark::kMillisecond);

void BM_StockBundleDumpOnly(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(syncstore::dumpStock(ctx, fx->db()));
}
BENCHMARK(BM_StockBundleDumpOnly)->Unit(benchmark::kMillisecond);

// The reference: the same rows read plainly.
void BM_StockPlainSelect(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  for (auto _ : state) {
    auto rows = fx->db().Query(ctx, "SELECT item_id, variant_id, quantity FROM inventory");
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    int64_t n = 0;
    while (rows->Next()) {
      std::optional<std::string> item, variant;
      double q = 0;
      (void)rows->Scan(item, variant, q);
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_StockPlainSelect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
