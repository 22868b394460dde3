#pragma once
// Test support for the stores around the till's books: a fresh database with
// one item "item-1" and a way to write whole sales. Header-only; tests
// include it.

#include <string>
#include <string_view>

#include "internal/dbtest/store_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv::sales::salestest {

class SalesTest : public dbtest::StoreTest {
 protected:
  // A completed sale with one cash payment of its total, written in one go.
  void WriteSale(const InsertSaleParams& p, std::string_view method = "cash") {
    ASSERT_TRUE(SalesRepo().InsertSale(ctx_, DB(), p));
    ASSERT_TRUE(
        SalesRepo().InsertPayment(ctx_, DB(), Payment("pay-" + p.SaleID, p.SaleID, std::string(method), p.Total)));
  }
};

}  // namespace cv::sales::salestest
