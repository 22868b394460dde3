#pragma once
// The plain-insert reference of the till's books: a sale's header, its lines
// and two payment legs (card, then cash) in one transaction through SalesRepo,
// on a fresh migrated database file. Shared by the books' benchmark and the
// sale engine's, which measures itself against it in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv::benchref {

inline constexpr const char* kCreatedAt = "2026-03-14T10:00:00Z";

inline sales::SaleLineRow LineTemplate() {
  sales::SaleLineRow l = sales::salestest::Line("", "", 0);
  l.SKU = "FW-1";
  l.Barcode = "5012345678900";
  return l;
}

// A fresh migrated database holding the one item the lines sell.
inline std::unique_ptr<dbtest::FreshDB> Books(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  if (auto r = fx->db().Exec(Context(), "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)"); !r) {
    state.SkipWithError(r.error().message().c_str());
    return nullptr;
  }
  return fx;
}

inline void RunSalesRepoWriteSale(benchmark::State& state, int lines) {
  auto fx = Books(state);
  if (!fx) return;
  Context ctx;
  std::vector<sales::SaleLineRow> rows(lines, LineTemplate());
  int64_t n = 0;
  for (auto _ : state) {
    std::string sale_id = "s" + std::to_string(++n);
    sales::InsertSaleParams p;
    p.SaleID = sale_id;
    p.ReceiptNo = std::to_string(n);
    p.SaleType = "sale";
    p.Currency = "GBP";
    p.Subtotal = p.Total = 300 * lines;
    p.TaxTotal = 50 * lines;
    p.CreatedAt = kCreatedAt;
    p.SyncStatus = "synced";
    p.TenderType = "split";
    p.CashierID = "system";
    for (int i = 0; i < lines; ++i) {
      rows[i].ID = sale_id + "-" + std::to_string(i + 1);
      rows[i].SaleID = sale_id;
      rows[i].LineNo = i + 1;
    }
    sales::InsertPaymentParams card{.ID = sale_id + "-p1",
                                    .SaleID = sale_id,
                                    .MethodID = "card",
                                    .Amount = 200,
                                    .Currency = "GBP",
                                    .TipRecipient = "employee",
                                    .PaidAt = kCreatedAt,
                                    .MaskedPAN = "************4242"};
    sales::InsertPaymentParams cash{.ID = sale_id + "-p2",
                                    .SaleID = sale_id,
                                    .MethodID = "cash",
                                    .Amount = p.Total - 200,
                                    .Currency = "GBP",
                                    .TipRecipient = "employee",
                                    .PaidAt = kCreatedAt};
    auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
      if (auto s = sales::SalesRepo().InsertSale(ctx, tx, p); !s) return s;
      if (auto s = sales::SalesRepo().InsertSaleLinesBatch(ctx, tx, rows); !s) return s;
      if (auto s = sales::SalesRepo().InsertPayment(ctx, tx, card); !s) return s;
      return sales::SalesRepo().InsertPayment(ctx, tx, cash);
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lines"] = lines;
}

}  // namespace cv::benchref
