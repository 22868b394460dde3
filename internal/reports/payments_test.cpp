// Payment breakdown, adjustments by reason and the cash reconciliation.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

class PaymentsTest : public reportstest::ReportsTest {};

TEST_F(PaymentsTest, BreakdownIsAppliedAmountOfSalesOnly) {
  FixtureDay();
  // Cash 1200 - 100 change (the tip stays in); the cash return is left out;
  // S4's card 500, voided the next day, was taken this day.
  auto b = repo_.PaymentBreakdown(ctx_, DB(), At("2026-03-14T00:00:00+04:00"), At("2026-03-15T00:00:00+04:00"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, (std::vector<MethodTotal>{{"cash", 1, 1100}, {"card", 2, 800}}));
}

TEST_F(PaymentsTest, AdjustmentsByReasonNetAndOrder) {
  OpenShift("sh-1", "reg-1", 0, "2026-03-01T04:00:00Z");
  CashAdjustment("sh-1", "adjustment", 500, "Float", "2026-03-01T05:00:00Z");
  CashAdjustment("sh-1", "payout", -300, "Float", "2026-03-01T06:00:00Z");
  CashAdjustment("sh-1", "payout", -250, "Milk", "2026-03-01T07:00:00Z");
  CashAdjustment("sh-1", "payout", -100, "", "2026-03-02T07:00:00Z");  // outside
  auto r = repo_.CashAdjustmentsByReason(ctx_, DB(), At("2026-03-01T00:00:00Z"), At("2026-03-02T00:00:00Z"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<CashAdjustmentReasonTotal>{{"Milk", 1, -250}, {"Float", 2, 200}}));
}

TEST_F(PaymentsTest, ReconciliationOfTheShiftsClosedInThePeriod) {
  // reg-1: two shifts closed on the 2nd (the later one's float counts), its
  // pay-out made on the 1st; reg-2: closed without a new float.
  OpenShift("a", "reg-1", 1000, "2026-03-01T05:00:00Z");
  CashAdjustment("a", "payout", -300, "Milk", "2026-03-01T18:00:00Z");
  CashAdjustment("a", "adjustment", 500, "Change", "2026-03-01T18:30:00Z");
  CashAdjustment("a", "skim", -400, "Mid-shift", "2026-03-01T19:00:00Z");
  CloseShift("a", 10000, 10250, 800, "2026-03-02T06:00:00Z");
  CashAdjustment("a", "skim", -9200, "Skim to safe", "2026-03-02T06:00:00Z", true);
  OpenShift("b", "reg-1", 800, "2026-03-02T07:00:00Z");
  CloseShift("b", 900, 900, 700, "2026-03-02T15:00:00Z");
  OpenShift("c", "reg-2", 200, "2026-03-02T07:00:00Z");
  Exec("UPDATE shifts SET closed_at = '2026-03-02T16:00:00Z', closing_cash = 650, expected_cash = 600 WHERE id = 'c'");

  CashReconciliation want;
  want.ShiftsClosed = 3;
  want.OpeningFloat = 2000;
  want.Counted = 11550;
  want.Calculated = 11750;
  want.Variance = -200;
  want.NewFloat = 700 + 650;
  want.Skim = -9200;
  want.PayIns = 500;
  want.PayOuts = -700;  // the mid-shift skim is a pay-out
  auto day = repo_.CashReconciliationForLocalDay(ctx_, DB(), "2026-03-02");
  ASSERT_TRUE(day) << day.error();
  ASSERT_TRUE(*day);
  EXPECT_EQ((*day)->ShiftsClosed, want.ShiftsClosed);
  auto same = [](const CashReconciliation& a, const CashReconciliation& b) {
    return a.OpeningFloat == b.OpeningFloat && a.Counted == b.Counted && a.Calculated == b.Calculated &&
           a.Variance == b.Variance && a.NewFloat == b.NewFloat && a.Skim == b.Skim && a.PayIns == b.PayIns &&
           a.PayOuts == b.PayOuts && a.ShiftsClosed == b.ShiftsClosed && a.CashSales == 0 && a.TipsHeldOut == 0;
  };
  EXPECT_TRUE(same(**day, want));
  auto inst = repo_.CashReconciliationForInstantWindow(ctx_, DB(), At("2026-03-02T00:00:00+04:00"),
                                                       At("2026-03-03T00:00:00+04:00"));
  ASSERT_TRUE(inst && *inst);
  EXPECT_TRUE(same(**inst, want));
  // The pay-out of the 1st counts with its shift's close, not on its own day.
  auto first = repo_.CashReconciliationForLocalDay(ctx_, DB(), "2026-03-01");
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto adj = repo_.CashAdjustmentsByReason(ctx_, DB(), At("2026-03-01T00:00:00+04:00"), At("2026-03-02T00:00:00+04:00"));
  ASSERT_TRUE(adj);
  EXPECT_EQ(adj->size(), 3u);
}

TEST_F(PaymentsTest, NoClosedShiftNoReconciliation) {
  FixtureDay();
  Exec("UPDATE shifts SET closed_at = NULL");
  auto r = repo_.CashReconciliationForLocalDay(ctx_, DB(), "2026-03-14");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace cv::reports
