#pragma once
// The plain-insert references of the till's books, on a fresh migrated
// database file:
// - RunSalesRepoWriteSale: a sale's header, its lines and two payment legs
//   (card, then cash) in one transaction through SalesRepo; the books'
//   benchmark sets it against the same rows through bare SQLite.
// - BooksSale and RunBooksReference: every row a completed sale leaves — the
//   receipt and order numbers, header, lines of distinct stock-tracked items,
//   their stock movements with the balance updates and audit rows, the two
//   legs (or one in cash) and the sale's audit row — written straight through the stores without the sale
//   engine's checks and look-ups. The sale engine measures itself against it
//   in the same run, so the ratio compares like with like.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/stock/stock_repo.h"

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

// The header of a split sale of `lines` lines at 3.00.
inline sales::InsertSaleParams Header(std::string sale_id, std::string receipt_no, int lines, std::string sync) {
  sales::InsertSaleParams p;
  p.SaleID = std::move(sale_id);
  p.ReceiptNo = std::move(receipt_no);
  p.SaleType = "sale";
  p.Currency = "GBP";
  p.Subtotal = p.Total = 300 * lines;
  p.TaxTotal = 50 * lines;
  p.CreatedAt = kCreatedAt;
  p.SyncStatus = std::move(sync);
  p.TenderType = "split";
  p.CashierID = "system";
  return p;
}

// The two legs of a sale of total: 2.00 by card, the rest in cash.
inline std::pair<sales::InsertPaymentParams, sales::InsertPaymentParams> TwoLegs(const std::string& sale_id,
                                                                               int64_t total) {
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
                                  .Amount = total - 200,
                                  .Currency = "GBP",
                                  .TipRecipient = "employee",
                                  .PaidAt = kCreatedAt};
  return {std::move(card), std::move(cash)};
}

inline void RunSalesRepoWriteSale(benchmark::State& state, int lines) {
  auto fx = Books(state);
  if (!fx) return;
  Context ctx;
  std::vector<sales::SaleLineRow> rows(lines, LineTemplate());
  int64_t n = 0;
  for (auto _ : state) {
    std::string sale_id = "s" + std::to_string(++n);
    sales::InsertSaleParams p = Header(sale_id, std::to_string(n), lines, "synced");
    for (int i = 0; i < lines; ++i) {
      rows[i].ID = sale_id + "-" + std::to_string(i + 1);
      rows[i].SaleID = sale_id;
      rows[i].LineNo = i + 1;
    }
    auto [card, cash] = TwoLegs(sale_id, p.Total);
    auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
      if (auto s = sales::SalesRepo().InsertSale(ctx, tx, p); !s) return s;
      if (auto s = sales::SalesRepo().InsertSaleLinesBatch(ctx, tx, rows); !s) return s;
      const sales::TaxBand band{2000, p.Total - p.TaxTotal, p.TaxTotal, p.Total};
      if (auto s = sales::SalesRepo().InsertSaleTaxBands(ctx, tx, sale_id, std::span(&band, 1)); !s) return s;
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

// A fresh migrated database holding `items` stock-tracked items "item-0",
// "item-1", … at 3.00, each with a balance at "loc_main" that never runs out.
inline std::unique_ptr<dbtest::FreshDB> StockedBooks(benchmark::State& state, int items) {
  auto fx = dbtest::FreshDB::MustMake();
  for (int i = 0; i < items; ++i) {
    const std::string id = "item-" + std::to_string(i);
    for (const std::string& sql :
         {"INSERT INTO items (id, name, base_price) VALUES ('" + id + "', 'Item " + std::to_string(i) + "', 300)",
          "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-" + id + "', '" + id +
              "', 'loc_main', 1e12)"}) {
      if (auto r = fx->db().Exec(Context(), sql); !r) {
        state.SkipWithError(r.error().message().c_str());
        return nullptr;
      }
    }
  }
  return fx;
}

// The rows of one sale of one line of each of the first `lines` items of
// StockedBooks, paid by card (2.00) then cash, or all in cash, written in one
// transaction by Write. Dated kCreatedAt, or with stamped_now at the time of
// the write as the sale engine dates its sales: a sale of the last twelve
// hours is an open order that holds its order number, so once a block of
// numbers is held every draw tries the whole block, as the engine's does.
class BooksSale {
 public:
  explicit BooksSale(int lines, bool two_legs = true, bool stamped_now = false)
      : lines_(lines), two_legs_(two_legs), stamped_now_(stamped_now), rows_(lines, LineTemplate()), moves_(lines) {
    for (int i = 0; i < lines; ++i) {
      rows_[i].ItemID = "item-" + std::to_string(i);
      rows_[i].Name = "Item " + std::to_string(i);
      moves_[i].ItemID = rows_[i].ItemID;
      moves_[i].LocationID = "loc_main";
      moves_[i].Type = "sale";
      moves_[i].Quantity = -1;
      moves_[i].ActorID = "system";
    }
  }

  Status Write(const Context& ctx, db::DB& db) {
    const std::string sale_id = "s" + std::to_string(++n_);
    return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
      auto receipt = sales::SalesRepo().NextReceiptNo(ctx, tx);
      if (!receipt) return Fail(receipt.error());
      auto display = sales::SalesRepo().DrawDisplayNo(ctx, tx);
      if (!display) return Fail(display.error());
      sales::InsertSaleParams p = Header(sale_id, std::move(*receipt), lines_, "pending");
      const std::string at = stamped_now_ ? FormatRFC3339UTC(clock::Now()) : std::string(kCreatedAt);
      p.CreatedAt = at;
      if (!two_legs_) p.TenderType = "cash";
      p.DisplayNo = std::move(display->Number);
      if (auto s = sales::SalesRepo().InsertSale(ctx, tx, p); !s) return s;
      for (int i = 0; i < lines_; ++i) {
        rows_[i].ID = sale_id + "-" + std::to_string(i + 1);
        rows_[i].SaleID = sale_id;
        rows_[i].LineNo = i + 1;
        moves_[i].SaleLineID = rows_[i].ID;
      }
      if (auto s = sales::SalesRepo().InsertSaleLinesBatch(ctx, tx, rows_); !s) return s;
      // The band the sale is priced with, as every sale keeps it.
      const sales::TaxBand band{2000, p.Total - p.TaxTotal, p.TaxTotal, p.Total};
      if (auto s = sales::SalesRepo().InsertSaleTaxBands(ctx, tx, sale_id, std::span(&band, 1)); !s) return s;
      if (auto s = stock::StockRepo().RecordStockMovementsBatch(ctx, tx, moves_, nullptr); !s) return Fail(s.error());
      auto [card, cash] = TwoLegs(sale_id, p.Total);
      card.PaidAt = cash.PaidAt = at;
      if (two_legs_) {
        if (auto s = sales::SalesRepo().InsertPayment(ctx, tx, card); !s) return s;
      } else {
        cash.Amount = p.Total;
      }
      if (auto s = sales::SalesRepo().InsertPayment(ctx, tx, cash); !s) return s;
      return audit::AuditRepo().InsertAudit(
          ctx, tx, {.ActorID = "system", .EntityType = "sale", .EntityID = sale_id, .Action = "complete",
                    .CreatedAt = at},
          nlohmann::json{{"receipt_no", p.ReceiptNo}, {"total", p.Total}, {"lines", lines_}, {"ts", at}});
    });
  }

 private:
  int lines_;
  bool two_legs_;
  bool stamped_now_;
  std::vector<sales::SaleLineRow> rows_;
  std::vector<stock::StockMovementInput> moves_;
  int64_t n_ = 0;
};

// One line of each of the first `lines` items of StockedBooks, paid by card
// (2.00) then cash.
inline void RunBooksReference(benchmark::State& state, int lines) {
  auto fx = StockedBooks(state, lines);
  if (!fx) return;
  Context ctx;
  BooksSale sale(lines);
  for (auto _ : state) {
    if (auto st = sale.Write(ctx, fx->db()); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lines"] = lines;
}

}  // namespace cv::benchref
