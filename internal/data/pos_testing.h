#pragma once
// Test support for the till's books: a fresh database with a POSRepo over it,
// and small builders for the rows of a sale. Header-only; tests include it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/data/pos_repo.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::data::postest {

inline InsertSaleParams Sale(std::string id, std::string receipt_no, int64_t total = 1000) {
  InsertSaleParams p;
  p.SaleID = std::move(id);
  p.ReceiptNo = std::move(receipt_no);
  p.SaleType = "sale";
  p.Currency = "GBP";
  p.Subtotal = total;
  p.Total = total;
  p.CreatedAt = "2026-03-14T10:00:00Z";
  p.SyncStatus = "synced";
  p.TenderType = "cash";
  return p;
}

inline SaleLineRow Line(std::string id, std::string sale_id, int64_t line_no, std::string item_id = "item-1") {
  SaleLineRow l;
  l.ID = std::move(id);
  l.SaleID = std::move(sale_id);
  l.LineNo = line_no;
  l.ItemID = std::move(item_id);
  l.Name = "Flat White";
  l.Qty = 1;
  l.UnitPrice = 300;
  l.TaxRateBP = 2000;
  l.TaxAmount = 50;
  l.TotalBeforeTax = 250;
  l.TotalAfterTax = 300;
  return l;
}

inline InsertPaymentParams Payment(std::string id, std::string sale_id, std::string method, int64_t amount) {
  InsertPaymentParams p;
  p.ID = std::move(id);
  p.SaleID = std::move(sale_id);
  p.MethodID = std::move(method);
  p.Amount = amount;
  p.Currency = "GBP";
  p.TipRecipient = "employee";
  p.PaidAt = "2026-03-14T10:00:00Z";
  return p;
}

// A fresh migrated database, a POSRepo over it and one item "item-1".
class Books : public ::testing::Test {
 protected:
  void SetUp() override { Exec("INSERT INTO items (id) VALUES ('item-1')"); }

  void Exec(std::string_view sql) {
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  int64_t Count(std::string_view sql) {
    auto r = fx_->db().QueryRow(ctx_, sql).Get<int64_t>();
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r.value_or(-1);
  }
  // The single text value of a query, "(null)" for NULL, "(no row)" without one.
  std::string Text(std::string_view sql) {
    std::optional<std::string> v;
    auto st = fx_->db().QueryRow(ctx_, sql).Scan(v);
    if (!st) return "(no row)";
    return v.value_or("(null)");
  }
  // A completed sale with one cash payment of its total, written in one go.
  void WriteSale(const InsertSaleParams& p, std::string_view method = "cash") {
    ASSERT_TRUE(repo_.InsertSale(ctx_, nullptr, p));
    ASSERT_TRUE(repo_.InsertPayment(ctx_, nullptr, Payment("pay-" + p.SaleID, p.SaleID, std::string(method), p.Total)));
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  POSRepo repo_{fx_->db()};
};

}  // namespace cv::data::postest
