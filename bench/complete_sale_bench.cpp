// CompleteSale of a 10-line basket of ten distinct stock-tracked items paid in
// two legs (card, then cash), end to end inside the sale engine: checks,
// totals, stock read and check, receipt and display numbers, header, lines,
// stock movements with their audit rows, payments and the sale's audit row in
// one transaction. Beside it, in the same run, the plain-insert reference of
// the same rows straight through the stores on the same kind of database,
// and the same sale with every statement prepared for its one use instead of
// kept by the connection ("prepares": statements compiled per sale).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/books_reference.h"
#include "internal/db/db.h"
#include "internal/db/prepare_count.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pos/sales.h"
#include "internal/sales/sales_repo.h"

namespace cv {
namespace {

constexpr int kLines = 10;

void completeSales(benchmark::State& state) {
  auto fx = benchref::StockedBooks(state, kLines);
  if (!fx) return;
  Context ctx;
  pos::SaleInput base;
  base.RegisterID = "";
  base.CashierID = base.ActorID = "system";
  base.TaxInclusive = true;
  for (int i = 0; i < kLines; ++i) {
    pos::SaleLineInput l;
    l.ItemID = "item-" + std::to_string(i);
    l.Name = "Item " + std::to_string(i);
    l.SKU = "FW-1";
    l.Barcode = "5012345678900";
    l.Qty = 1;
    l.UnitPrice = money::Money::FromMinor(300);
    l.TaxRateBasisPoints = 2000;
    l.LocationID = "loc_main";
    base.Lines.push_back(std::move(l));
  }
  pos::PaymentInput card;
  card.MethodID = "card";
  card.Amount = money::Money::FromMinor(200);
  card.MaskedPAN = "************4242";
  pos::PaymentInput cash;
  cash.MethodID = "cash";
  cash.Amount = money::Money::FromMinor(300 * kLines - 200);
  base.Payments = {card, cash};
  if (pos::SaleInput first = base; !pos::CompleteSale(ctx, fx->db(), first)) {
    return state.SkipWithError("the first sale failed");
  }
  uint64_t prepares = db::PreparesSoFar();
  for (auto _ : state) {
    pos::SaleInput in = base;
    auto id = pos::CompleteSale(ctx, fx->db(), in);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["prepares"] =
      benchmark::Counter(static_cast<double>(db::PreparesSoFar() - prepares), benchmark::Counter::kAvgIterations);
}

void BM_CompleteSale(benchmark::State& state) { completeSales(state); }
BENCHMARK(BM_CompleteSale)->Unit(benchmark::kMicrosecond);

void BM_CompleteSaleWithoutStatementCache(benchmark::State& state) {
  db::SetStatementCaching(false);
  completeSales(state);
  db::SetStatementCaching(true);
}
BENCHMARK(BM_CompleteSaleWithoutStatementCache)->Unit(benchmark::kMicrosecond);

// The reference: the same sale's rows written straight through the stores.
void BM_BooksPlainInsert(benchmark::State& state) { benchref::RunBooksReference(state, kLines); }
BENCHMARK(BM_BooksPlainInsert)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
