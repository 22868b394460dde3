#pragma once
// Test support for the till's books: a fresh database with a POSRepo over it.
// Header-only; tests include it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/data/pos_repo.h"
#include "internal/data/pos_test_rows.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::data::postest {

// A fresh migrated database, a POSRepo over it and one item "item-1".
class Books : public ::testing::Test {
 protected:
  void SetUp() override { Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)"); }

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
  audit::AuditRepo audit_;
};

}  // namespace cv::data::postest
