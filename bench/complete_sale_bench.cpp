// CompleteSale of a 10-line basket of a stock-tracked item paid in two legs
// (card, then cash), end to end inside the sale engine: checks, totals, stock
// read and check, receipt and display numbers, header, lines, stock movements
// with their audit rows, payments and the sale's audit row in one
// transaction. Beside it, in the same run, the
// plain-insert reference of the till's books (bench_salesrepo's rows through
// SalesRepo, header, 10 lines and two payments) on the same kind of database.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/books_reference.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pos/sales.h"
#include "internal/sales/sales_repo.h"

namespace cv {
namespace {

constexpr int kLines = 10;

std::unique_ptr<dbtest::FreshDB> Books(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  for (const char* sql : {"INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)",
                          "INSERT INTO inventory (id, item_id, location_id, quantity) "
                          "VALUES ('inv-1', 'item-1', 'loc_main', 1e12)"}) {
    if (auto r = fx->db().Exec(Context(), sql); !r) {
      state.SkipWithError(r.error().message().c_str());
      return nullptr;
    }
  }
  return fx;
}

void BM_CompleteSale(benchmark::State& state) {
  auto fx = Books(state);
  if (!fx) return;
  Context ctx;
  pos::SaleInput base;
  base.RegisterID = "";
  base.CashierID = base.ActorID = "system";
  base.TaxInclusive = true;
  for (int i = 0; i < kLines; ++i) {
    pos::SaleLineInput l;
    l.ItemID = "item-1";
    l.Name = "Flat White";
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
  for (auto _ : state) {
    pos::SaleInput in = base;
    auto id = pos::CompleteSale(ctx, fx->db(), in);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompleteSale)->Unit(benchmark::kMicrosecond);

// The reference: the same sale's header, lines and legs as plain inserts.
void BM_SalesRepoPlainInsert(benchmark::State& state) { benchref::RunSalesRepoWriteSale(state, kLines); }
BENCHMARK(BM_SalesRepoPlainInsert)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
