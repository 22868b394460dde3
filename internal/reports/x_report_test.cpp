// The shift X report, its close slip, the open-shift picker and the count.
#include <gtest/gtest.h>

#include "internal/db/errors.h"
#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

class XReportTest : public reportstest::ReportsTest {
 protected:
  // Tax is a tenth of the total, which the expected tax figures below build on. No shift is
  // passed: the tests expect a sale to belong to the shift open on its register when it is
  // written, so OpenShift has to come first.
  void SaleOn(std::string id, std::string receipt, std::string reg, std::string completed, int64_t total,
              std::vector<InsertPaymentParams> pays, std::string type = "sale", std::string cashier = "u-anna") {
    InsertSaleParams s = Sale(id, receipt, completed, total, total / 10);
    s.RegisterID = std::move(reg);
    s.SaleType = std::move(type);
    s.CashierID = std::move(cashier);
    WriteSale(s, {}, std::move(pays));
  }
  // The moment the report is made. It ends up in GeneratedAt and does not limit which rows count.
  Time at_ = At("2026-03-14T18:00:00Z");
  tills::ShiftsRepo shifts_;
};

TEST_F(XReportTest, AnIdleOpenShift) {
  OpenShift("sh", "reg-1", 5000, "2026-03-14T04:00:00Z");
  auto x = repo_.ShiftXReport(ctx_, DB(), "sh", at_);
  ASSERT_TRUE(x) << x.error();
  EXPECT_TRUE(x->Shift.Open);
  EXPECT_EQ(x->RegisterName, "Front");
  EXPECT_EQ(x->CashierName, "Anna");
  EXPECT_EQ(x->GeneratedAt, "2026-03-14T18:00:00Z");
  EXPECT_EQ(x->SalesCount + x->ReturnsCount + x->VoidsCount + x->NoSale, 0);
  EXPECT_TRUE(x->Methods.empty());
  EXPECT_TRUE(x->Cash.Adjustments.empty());
  EXPECT_EQ(x->Cash.Expected, 5000);
  // MIN over no rows is NULL, which the query turns into an empty string.
  EXPECT_EQ(x->FirstReceipt, "");
}

TEST_F(XReportTest, WhatTheShiftsRegisterDidWhileItWasOpen) {
  OpenShift("sh", "reg-2", 1000, "2026-03-14T04:00:00Z");
  // Rung in the opening second counts; another register's sale does not, another cashier's does.
  SaleOn("a", "R-000000009", "reg-2", "2026-03-14T04:00:00Z", 2000, {Pay("a", 1, "cash", 5000, 3000, 200)});
  SaleOn("b", "R-000000010", "reg-2", "2026-03-14T05:00:00Z", 700, {Pay("b", 1, "card", 700)}, "sale", "u-bob");
  SaleOn("r", "R-000000011", "reg-2", "2026-03-14T06:00:00Z", 500, {Pay("r", 1, "cash", 500)}, "return");
  SaleOn("o", "R-000000012", "reg-1", "2026-03-14T06:00:00Z", 900, {Pay("o", 1, "cash", 900)});
  // A voided sale leaves the sales figures and the tax, so its 300 and the 30 of tax in it are
  // missing from the sums below, but it shows under voids and keeps its receipt number in the
  // range.
  SaleOn("v", "R-000000013", "reg-2", "2026-03-14T07:00:00Z", 300, {});
  Void("v", "2026-03-14T07:10:00Z");
  ASSERT_TRUE(repo_.InsertClearedBasket(ctx_, DB(),
                                        {.ID = "cb", .CreatedAt = "2026-03-14T07:30:00Z", .RegisterID = "reg-2",
                                         .TillID = "", .ActorID = "", .LineCount = 1,
                                         .Total = Money::FromMinor(250), .ReceivedAt = ""}));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), {.ID = "n", .CreatedAt = "2026-03-14T07:40:00Z",
                                                   .RegisterID = "reg-2", .ActorID = "u-bob"}));
  CashAdjustment("sh", "payout", -1000, "Milk", "2026-03-14T08:00:00Z");
  CashAdjustment("sh", "adjustment", 400, "", "2026-03-14T08:30:00Z");

  auto x = repo_.ShiftXReport(ctx_, DB(), "sh", at_);
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->RegisterName, "reg-2") << "a register without a name shows its id";
  EXPECT_EQ(x->SalesCount, 2);
  EXPECT_EQ(x->SalesGross, 2700);
  EXPECT_EQ(x->ReturnsCount, 1);
  EXPECT_EQ(x->ReturnsTotal, 500);
  EXPECT_EQ(x->Net, 2200);
  // The tax of the return is taken off: 200 + 70 - 50 = 220.
  EXPECT_EQ(x->Tax, 200 + 70 - 50);
  EXPECT_EQ(x->VoidsCount, 1);
  EXPECT_EQ(x->VoidsTotal, 300);
  EXPECT_EQ(x->ClearedBasketsCount, 1);
  EXPECT_EQ(x->ClearedBasketsTotal, 250);
  // Every receipt the shift numbered, the one voided since among them.
  EXPECT_EQ(x->FirstReceipt, "R-000000009");
  EXPECT_EQ(x->LastReceipt, "R-000000013");
  // 50.00 tendered, 30.00 change: 20.00 in; the cash return 5.00 out.
  EXPECT_EQ(x->Methods, (std::vector<XMethodLine>{{"card", "tender.card", "card", 700, 0, 700, 0},
                                                  {"cash", "tender.cash", "cash", 2000, 500, 1500, 200}}));
  EXPECT_EQ(x->Cash.Opening, 1000);
  EXPECT_EQ(x->Cash.TipsHeldOut, 200);
  // Cash taken net of change and refunds is 2000 - 500 = 1500. The tip of 200 is shown on its own
  // line, which leaves 1300 here; adding both to the drawer gives the 1500 back.
  EXPECT_EQ(x->Cash.CashSales, 1300);
  EXPECT_EQ(x->Cash.AdjustmentsTotal, -600);
  // The pay-out of 1000 and the addition of 400 make -600, so 1900 should be in the drawer.
  EXPECT_EQ(x->Cash.Expected, 1000 + 1500 - 600);
  ASSERT_EQ(x->Cash.Adjustments.size(), 2u);
  EXPECT_EQ(x->Cash.Adjustments[0], (XAdjustment{"payout", "Milk", -1000, "2026-03-14T08:00:00Z", false}));
  EXPECT_EQ(x->NoSale, 1);
  EXPECT_EQ(x->NoSaleOperators, (std::vector<NoSaleOperator>{{"u-bob", "bob", 1}}));

  // Rung after the close, in its second or later, it is no longer the shift's.
  CloseShift("sh", 1900, 1900, 1900, "2026-03-14T09:00:00Z");
  // This sale falls in the very second of the close. It stays out because a row counts by the
  // shift it names, not by comparing its time with the shift's.
  SaleOn("edge", "R-000000014", "reg-2", "2026-03-14T09:00:00Z", 100, {});
  SaleOn("after", "R-000000015", "reg-2", "2026-03-14T09:00:01Z", 100, {});
  auto closed = repo_.ShiftXReport(ctx_, DB(), "sh", at_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->SalesCount, 2);
  EXPECT_FALSE(closed->Shift.Open);
}

TEST_F(XReportTest, CloseSlipTakesTheSkimOutOfTheDrawer) {
  OpenShift("sh", "reg-1", 5000, "2026-03-14T04:00:00Z");
  SaleOn("a", "R-1", "reg-1", "2026-03-14T05:00:00Z", 2000, {Pay("a", 1, "cash", 2000)});
  // Expected at close 7000; counted 7000; 3000 skimmed to the safe.
  CloseShift("sh", 7000, 7000, 4000, "2026-03-14T09:00:00Z");
  // The last argument marks the skim as made by the close itself. ShiftCloseSlip drops only
  // adjustments with that mark; without it the skim would stay in the slip's X part and its
  // expected cash would be 4000.
  CashAdjustment("sh", "skim", -3000, "Skim to safe", "2026-03-14T09:00:00Z", true);
  auto x = repo_.ShiftXReport(ctx_, DB(), "sh", at_);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->Cash.Adjustments.size(), 1u);
  EXPECT_TRUE(x->Cash.Adjustments[0].AtClose);
  // 5000 opening + 2000 cash sales - 3000 skim = 4000.
  EXPECT_EQ(x->Cash.Expected, 4000) << "the X report shows the drawer after the skim";

  auto slip = repo_.ShiftCloseSlip(ctx_, DB(), "sh", at_);
  ASSERT_TRUE(slip) << slip.error();
  EXPECT_TRUE(slip->X.Cash.Adjustments.empty());
  EXPECT_EQ(slip->X.Cash.AdjustmentsTotal, 0);
  // The slip takes the skim back out, -3000 - (-3000) = 0, and works out the drawer again as 5000
  // + 2000.
  EXPECT_EQ(slip->X.Cash.Expected, 7000);
  // This figure is read from the shift's own row, while the one in the X part is computed from
  // sales and adjustments; here the two agree.
  EXPECT_EQ(slip->Expected, 7000);
  EXPECT_EQ(slip->Counted, 7000);
  EXPECT_EQ(slip->Variance, 0);
  EXPECT_EQ(slip->NewFloat, 4000);
  EXPECT_EQ(slip->Skim, 3000);

  // Without a new float the whole count stays: no skim.
  Exec("UPDATE shifts SET new_float = NULL");
  auto kept = repo_.ShiftCloseSlip(ctx_, DB(), "sh", at_);
  ASSERT_TRUE(kept);
  // A missing new float falls back to the counted cash, so the skim, counted minus new float, is
  // 7000 - 7000.
  EXPECT_EQ(kept->NewFloat, 7000);
  EXPECT_EQ(kept->Skim, 0);
}

// An unknown shift and an open one must stay distinguishable. The close slip and the shift count
// report them with the same two errors, and each case must match one and not the other. An empty
// id is treated as unknown.
TEST_F(XReportTest, UnknownAndOpenShifts) {
  OpenShift("open", "reg-1", 0, "2026-03-14T04:00:00Z");
  struct Case {
    std::string id;
    bool not_found, not_closed;
  };
  for (const Case& c : {Case{"", true, false}, Case{"nope", true, false}, Case{"open", false, true}}) {
    auto slip = repo_.ShiftCloseSlip(ctx_, DB(), c.id, at_);
    ASSERT_FALSE(slip) << c.id;
    EXPECT_EQ(Is(slip.error(), db::ErrNoRows), c.not_found) << c.id << ": " << slip.error();
    EXPECT_EQ(Is(slip.error(), tills::ErrShiftNotClosed), c.not_closed) << c.id;
    auto count = shifts_.ShiftCount(ctx_, DB(), c.id);
    ASSERT_FALSE(count);
    EXPECT_EQ(Is(count.error(), db::ErrNoRows), c.not_found) << c.id;
    EXPECT_EQ(Is(count.error(), tills::ErrShiftNotClosed), c.not_closed) << c.id;
  }
  // The three amounts differ so that the count returned below can only be the first of them.
  CloseShift("open", 1234, 1200, 1000, "2026-03-14T09:00:00Z");
  auto count = shifts_.ShiftCount(ctx_, DB(), "open");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, (tills::ShiftCount{"open", "2026-03-14T04:00:00Z", "2026-03-14T09:00:00Z", 1234, ""}));
}

TEST_F(XReportTest, OpenShiftsOncePerRegister) {
  // Two open shifts of reg-2 (as an older database may hold): the later one is listed.
  Exec("DROP INDEX ux_shifts_one_open_per_register");
  OpenShift("old", "reg-2", 0, "2026-03-14T04:00:00Z");
  OpenShift("new", "reg-2", 0, "2026-03-14T05:00:00Z");
  OpenShift("front", "reg-1", 0, "2026-03-14T03:00:00Z");
  // Opened while another shift of reg-1 is open, which also relies on the dropped index; it is
  // closed before the listing and must not appear.
  OpenShift("gone", "reg-1", 0, "2026-03-14T02:00:00Z");
  CloseShift("gone", 0, 0, 0, "2026-03-14T02:30:00Z");
  // With a cashier of its own, the listed row shows that the cashier comes from the later shift
  // too, not only the id.
  Exec("UPDATE shifts SET cashier_id = 'u-bob' WHERE id = 'new'");
  auto open = shifts_.ListOpenShifts(ctx_, DB());
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(*open, (std::vector<tills::OpenShift>{
                       {"front", "reg-1", "Front", "u-anna", "Anna", "2026-03-14T03:00:00Z"},
                       {"new", "reg-2", "reg-2", "u-bob", "bob", "2026-03-14T05:00:00Z"}}));
}

}  // namespace
}  // namespace cv::reports
