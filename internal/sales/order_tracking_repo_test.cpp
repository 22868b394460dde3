// The tracking token of an order handed to its sale, on a real database: once
// per sale, never over another token, and a token held by another sale is an
// error rather than a silent loss.

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"
#include "internal/sales/order_tracking_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv::sales {
namespace {

class OrderTracking : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, DB(), salestest::Sale("s1", "R-1", 100)));
    ASSERT_TRUE(repo.InsertSale(ctx_, DB(), salestest::Sale("s2", "R-2", 100)));
  }
  OrderTrackingRepo repo_;
};

TEST_F(OrderTracking, AdoptsOncePerSale) {
  struct Case {
    std::string name, receipt, token;
    bool changed;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"empty token", "R-1", "", false},
      {"empty receipt", "", "tok-a", false},
      {"unknown receipt", "R-404", "tok-a", false},
      {"first token", "R-1", "tok-a", true},
      {"a second token keeps the first", "R-1", "tok-b", false},
      {"a token another sale holds", "R-2", "tok-a", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo_.AdoptOrderTrackingToken(ctx_, DB(), c.receipt, c.token);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind("adopt order tracking token: ", 0), 0u) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.changed);
  }
  EXPECT_EQ(Text("SELECT tracking_token FROM sales WHERE id = 's1'"), "tok-a");
  EXPECT_EQ(Text("SELECT tracking_token FROM sales WHERE id = 's2'"), "(null)");
}

}  // namespace
}  // namespace cv::sales
