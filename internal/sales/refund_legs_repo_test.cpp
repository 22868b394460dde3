/*
 * Runs the refund leg operations against a database holding one sale paid by two cards and cash.
 * The fixture stores that sale before each test, and a helper adds returns with their payment and
 * link, leaving the leg rows to the tests. The tests then check the limit per leg, that a refused
 * call leaves no rows, that the legs roll back with the caller's transaction, and which returns
 * count towards a payment method.
 */
#include <gtest/gtest.h>

#include "internal/sales/refund_legs_repo.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

using salestest::Payment;
using salestest::Sale;

// A sale paid 2000 on each of two cards, and 1000 cash with 200 change.
class RefundLegs : public salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    // The total equals what the legs keep: 2000 + 2000 + (1000 - 200) = 4800.
    ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), Sale("s1", "000000001", 4800)));
    ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), Payment("card-a", "s1", "card", 2000)));
    ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), Payment("card-b", "s1", "card", 2000)));
    auto cash = Payment("cash-a", "s1", "cash", 1000);
    // The change brings what this leg can refund down to 800, the limit the cash cases below rely
    // on.
    cash.ChangeGiven = 200;
    ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), cash));
  }
  // A completed return of s1 paid back through method.
  void Return(std::string id, std::string_view method, int64_t amount) {
    // Writes the sale, its payment and its link to s1 but no leg rows, so RefundedByMethod sees
    // the return while RefundedByLeg does not.
    auto r = Sale(id, "R-" + id, amount);
    r.SaleType = "return";
    ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), r));
    ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), Payment("pay-" + id, id, std::string(method), amount)));
    ASSERT_TRUE(sales_.InsertSaleLink(ctx_, DB(), "link-" + id, id, "s1", "return"));
  }
  std::map<std::string, int64_t> ByLeg() { return repo_.RefundedByLeg(ctx_, DB(), "s1").value(); }

  sales::RefundLegsRepo repo_;
  sales::SalesRepo sales_;
};

TEST_F(RefundLegs, EachRefundIsRecordedPerLegUpToWhatTheLegTookIn) {
  EXPECT_TRUE(ByLeg().empty());
  EXPECT_EQ(repo_.RefundedByMethod(ctx_, DB(), "s1", "card").value(), 0);

  Return("r1", "card", 2500);
  // Only the first two entries are recorded; the zero, the negative and the one without a payment
  // id are passed over without failing the call.
  std::vector<RefundLegRefund> legs = {{"card-a", 2000}, {"card-b", 500}, {"card-b", 0}, {"card-b", -5}, {"", 100}};
  ASSERT_TRUE(repo_.InsertRefundLegRefunds(ctx_, DB(), "s1", "r1", legs));
  EXPECT_EQ(ByLeg(), (std::map<std::string, int64_t>{{"card-a", 2000}, {"card-b", 500}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_leg_refunds WHERE return_sale_id = 'r1'"), 2);
  EXPECT_EQ(repo_.RefundedByMethod(ctx_, DB(), "s1", "card").value(), 2500);
  EXPECT_EQ(repo_.RefundedByMethod(ctx_, DB(), "s1", "cash").value(), 0);

  // At this point card-a is used up and card-b has 2000 - 500 = 1500 left. In the double entry,
  // the first 1000 fits and the second would bring card-b to 2500. For the overflow case, 500 +
  // INT64_MAX does not fit in 64 bits.
  struct Case {
    std::string name;
    std::vector<RefundLegRefund> legs;
    std::string want;
    bool exceeds;
  } refused[] = {
      {"a leg refunded in full takes nothing more",
       {{"card-a", 1}},
       "record refund legs: refund exceeds what is left on the payment leg: card-a",
       true},
      {"the rest of a leg and one more",
       {{"card-b", 1501}},
       "record refund legs: refund exceeds what is left on the payment leg: card-b",
       true},
      {"one entry twice over",
       {{"card-b", 1000}, {"card-b", 1000}},
       "record refund legs: refund exceeds what is left on the payment leg: card-b",
       true},
      {"change given is not refundable",
       {{"cash-a", 801}},
       "record refund legs: refund exceeds what is left on the payment leg: cash-a",
       true},
      {"overflowing amounts",
       {{"card-b", INT64_MAX}},
       "record refund legs: refund exceeds what is left on the payment leg: card-b",
       true},
      {"a payment of another sale",
       {{"pay-r1", 10}},
       "record refund legs: payment pay-r1 is not a leg of sale s1",
       false},
  };
  // A refused call must leave no rows, so the cases do not affect each other and each one meets
  // the same remaining amounts.
  for (const auto& c : refused) {
    auto st = repo_.InsertRefundLegRefunds(ctx_, DB(), "s1", "r2", c.legs);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(Is(st.error(), ErrRefundExceedsLeg), c.exceeds) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_leg_refunds WHERE return_sale_id = 'r2'"), 0)
        << c.name << ": all or nothing";
  }
  // Exactly what is left is accepted, 1500 on card-b and 800 on the cash leg, which also shows
  // that the refused calls used up nothing.
  ASSERT_TRUE(repo_.InsertRefundLegRefunds(ctx_, DB(), "s1", "r2",
                                           std::vector<RefundLegRefund>{{"card-b", 1500}, {"cash-a", 800}}));
  EXPECT_EQ(ByLeg(), (std::map<std::string, int64_t>{{"card-a", 2000}, {"card-b", 2000}, {"cash-a", 800}}));
}

// Inside the return sale's transaction the legs stand or fall with it.
TEST_F(RefundLegs, LegsWrittenInTheReturnsTransactionRollBackWithIt) {
  auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    auto r = Sale("r1", "R-1", 500);
    r.SaleType = "return";
    if (auto s = sales_.InsertSale(ctx_, tx, r); !s) return s;
    std::vector<RefundLegRefund> legs = {{"card-a", 500}};
    if (auto s = repo_.InsertRefundLegRefunds(ctx_, tx, "s1", "r1", legs); !s) return s;
    EXPECT_EQ(repo_.RefundedByLeg(ctx_, tx, "s1").value(), (std::map<std::string, int64_t>{{"card-a", 500}}))
        << "the return's own transaction sees its legs";
    // Returning an error is what makes WithTx roll back, after the sale and its leg were both
    // written.
    return Fail(Error("printer on fire"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(ByLeg().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE id = 'r1'"), 0);

  // A list with nothing to record and an empty list both succeed and write nothing, although the
  // return r1 no longer exists after the rollback.
  std::vector<RefundLegRefund> skipped = {{"card-a", 0}};
  EXPECT_TRUE(repo_.InsertRefundLegRefunds(ctx_, DB(), "s1", "r1", skipped));
  EXPECT_TRUE(repo_.InsertRefundLegRefunds(ctx_, DB(), "s1", "r1", {}));
  EXPECT_TRUE(ByLeg().empty());
}

// Each of the other sales misses one condition: r2 is voided, r3 has no link to s1, and s2 is
// linked but is not a return. Only the 700 of r1 is left; without the conditions the 300, 900 and
// 50 would be added.
TEST_F(RefundLegs, OnlyCompletedReturnsOfTheSaleCountPerMethod) {
  Return("r1", "card", 700);
  Return("r2", "card", 300);
  ASSERT_TRUE(sales_.UpdateSaleStatus(ctx_, DB(), "r2", "completed", "voided"));
  auto other = Sale("r3", "R-3", 900);
  other.SaleType = "return";
  ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), other));
  ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), Payment("pay-r3", "r3", "card", 900)));  // linked to nothing
  auto sale = Sale("s2", "000000002", 50);
  ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), sale));
  ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), Payment("pay-s2", "s2", "card", 50)));
  ASSERT_TRUE(sales_.InsertSaleLink(ctx_, DB(), "link-s2", "s2", "s1", "return"));  // linked, but a sale
  EXPECT_EQ(repo_.RefundedByMethod(ctx_, DB(), "s1", "card").value(), 700);
}

}  // namespace
}  // namespace cv::sales
