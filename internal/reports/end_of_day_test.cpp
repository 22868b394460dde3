// The end-of-day summary over the fixture day, in day mode and in instant
// mode, against golden files whose figures were worked out by hand (see
// FixtureDay). CV_UPDATE_GOLDEN=1 rewrites them after a deliberate change.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/reports/reports_fixture_test.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::reports {
namespace {

using reportstest::At;
using reportstest::Golden;

std::string Pretty(const EODReport& r) { return nlohmann::ordered_json::parse(EncodeEODReport(r)).dump(2) + "\n"; }

void ExpectGolden(const EODReport& r, std::string_view name) {
  std::string got = Pretty(r);
  if (const char* u = std::getenv("CV_UPDATE_GOLDEN"); u && std::string(u) == "1") std::ofstream(Golden(name)) << got;
  std::ifstream in(Golden(name));
  ASSERT_TRUE(in) << Golden(name);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

class EndOfDayTest : public reportstest::ReportsTest {
 protected:
  clock::ScopedPin pin_{At("2026-03-14T20:00:00Z")};
  Time from_ = At("2026-03-14T00:00:00+04:00");
  Time to_ = At("2026-03-15T00:00:00+04:00");
};

TEST_F(EndOfDayTest, DayAndInstantSummariesOfTheFixtureDay) {
  FixtureDay();
  auto day = repo_.EndOfDay(ctx_, DB(), "2026-03-14");
  ASSERT_TRUE(day) << day.error();
  ExpectGolden(*day, "eod_day.json");
  auto inst = repo_.EndOfDayInstant(ctx_, DB(), from_, to_);
  ASSERT_TRUE(inst) << inst.error();
  ExpectGolden(*inst, "eod_instant.json");

  // The archived JSON reads back as the same report.
  auto back = DecodeEODReport(EncodeEODReport(*inst));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(EncodeEODReport(*back), EncodeEODReport(*inst));
}

// S4 (a cake of 5.00 holding 0.24, paid by card) was sold on the 14th and
// voided on the 15th: the 14th keeps it as its close counted it, the 15th
// counts the void as a cancellation and takes the sale off as a refund
// would be, in day mode and in the window after the day's.
TEST_F(EndOfDayTest, AVoidOnALaterDayIsTakenOffThatDay) {
  FixtureDay();
  struct Case {
    std::string name;
    Result<EODReport> r;
    int64_t cancels, earlier, net, tax, card_in, card_out;
  };
  Case cases[] = {
      {"the 14th", repo_.EndOfDay(ctx_, DB(), "2026-03-14"), 0, 0, 1500, 143, 800, 0},
      {"the 15th", repo_.EndOfDay(ctx_, DB(), "2026-03-15"), 1, 1, -500, -24, 0, 500},
      {"the window of the 15th", repo_.EndOfDayInstant(ctx_, DB(), to_, At("2026-03-16T00:00:00+04:00")), 1, 1, -500,
       -24, 0, 500},
      {"both days", repo_.EndOfDayRange(ctx_, DB(), "2026-03-14", "2026-03-15"), 1, 0, 1000, 119, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.r) << c.r.error();
    EXPECT_EQ(c.r->CancelCount, c.cancels);
    EXPECT_EQ(c.r->CancelTotal, c.cancels * 500);
    EXPECT_EQ(c.r->VoidedEarlierCount, c.earlier);
    EXPECT_EQ(c.r->VoidedEarlierTotal, c.earlier * 500);
    EXPECT_EQ(c.r->Net, c.net);
    EXPECT_EQ(c.r->TaxNet, c.tax);
    int64_t in = 0, out = 0;
    for (const auto& m : c.r->Methods) {
      if (m.Method == "card") in += m.In, out += m.Out;
    }
    EXPECT_EQ(std::make_pair(in, out), std::make_pair(c.card_in, c.card_out));
    EXPECT_EQ(c.r->CashGivenBackOutsideShifts, 0) << "a card gave no cash back";
  }
  auto next = repo_.EndOfDayInstant(ctx_, DB(), to_, At("2026-03-16T00:00:00+04:00"));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->LateEntries) << "nothing arrived late in the next window";
  auto back = DecodeEODReport(EncodeEODReport(*next));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->VoidedEarlierCount, 1) << "the archived report keeps it";
  EXPECT_EQ(back->VoidedEarlierTotal, 500);
}

TEST_F(EndOfDayTest, TillEventsAreTheInstantSummarysOwn) {
  FixtureDay();
  // The cleared basket and the no-sale of the 14th; the sale voided on the 15th.
  const Time after = At("2026-03-16T00:00:00+04:00");
  const struct {
    Time from, to;
    TillEventFigures want;
  } cases[] = {{from_, to_, {0, 0, 1, 450, 1}}, {to_, after, {1, 500, 0, 0, 0}}, {Time{}, after, {1, 500, 1, 450, 1}}};
  for (const auto& c : cases) {
    auto got = repo_.TillEventsForInstantWindow(ctx_, DB(), c.from, c.to);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    auto summary = repo_.EndOfDayInstant(ctx_, DB(), c.from, c.to).value();
    EXPECT_EQ(*got, (TillEventFigures{summary.CancelCount, summary.CancelTotal, summary.ClearedBasketCount,
                                      summary.ClearedBasketTotal, summary.NoSaleCount}));
  }
}

TEST_F(EndOfDayTest, EmptyWindowsGiveTheEmptyForm) {
  auto empty = nlohmann::ordered_json::parse(EncodeEODReport(repo_.EndOfDay(ctx_, DB(), "2026-03-14").value()));
  EXPECT_TRUE(empty["methods"].is_null());
  EXPECT_TRUE(empty["tips"].is_null());
  EXPECT_TRUE(empty["tills"].is_null());
  EXPECT_TRUE(empty["departments"].is_null());
  EXPECT_FALSE(empty.contains("no_sale_count"));
  EXPECT_FALSE(empty.contains("articles"));
  EXPECT_FALSE(empty.contains("cash_reconciliation"));
  EXPECT_EQ(empty["first_receipt"], "");
  EXPECT_EQ(empty["last_receipt"], "");
  EXPECT_EQ(empty["generated_at"], "2026-03-14T20:00:00Z");

  FixtureDay();
  // A range of two days has none of the one-day breakdowns.
  auto range = repo_.EndOfDayRange(ctx_, DB(), "2026-03-14", "2026-03-15");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->From, "2026-03-14");
  EXPECT_EQ(range->SalesCount, 2);
  EXPECT_EQ(range->CancelCount, 1);
  EXPECT_TRUE(range->Departments.empty());
  EXPECT_TRUE(range->Operators.empty());
  EXPECT_TRUE(range->NoSaleOperators.empty());
  EXPECT_FALSE(range->CashReconciliation);
  // Before the first close (no start) the window takes everything before its end.
  auto all = repo_.EndOfDayInstant(ctx_, DB(), Time{}, to_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->SalesCount, 4) << "S4 is voided only after the window";
  EXPECT_FALSE(all->LateEntries);
}

TEST_F(EndOfDayTest, AFailingNoSaleCountLeavesTheSummaryStanding) {
  FixtureDay();
  Exec("ALTER TABLE no_sale_events RENAME TO no_sale_events_gone");
  auto r = repo_.EndOfDay(ctx_, DB(), "2026-03-14");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->NoSaleCount, 0);
  EXPECT_EQ(r->SalesCount, 3);
  EXPECT_FALSE(nlohmann::ordered_json::parse(EncodeEODReport(*r)).contains("no_sale_count"));
}

// A multi-purpose voucher is sold for 25.00 in cash and spent on goods of
// 25.00; beside them a basket of 10.00 with 1.00 off also sells a 5.00
// voucher. The goods took 25.00 + 9.00: every reader of the day counts the
// vouchers once, when they are spent, and the operators add up to the sales.
TEST_F(EndOfDayTest, AVoucherSoldCountsAsTakingsOnlyWhenSpent) {
  OpenShift("sh-v", "reg-1", 0, "2026-03-14T04:00:00Z");
  InsertSaleParams sold = Sale("V", "R-000000011", "2026-03-14T06:00:00Z", 2500, 0);
  sold.Subtotal = 0;
  sold.VoucherIssueTotal = 2500;
  sold.CashierID = "u-anna";
  WriteSale(sold, {}, {Pay("V", 1, "cash", 2500)});
  InsertSaleParams spent = Sale("G", "R-000000012", "2026-03-14T07:00:00Z", 2500, 417);
  spent.CashierID = "u-bob";
  WriteSale(spent, {Line("G", 1, "cake", "Cake", 5, 2000, 417, 2083, 2500)}, {Pay("G", 1, "voucher", 2500)});
  InsertSaleParams basket = Sale("D", "R-000000013", "2026-03-14T08:00:00Z", 1400, 135);
  basket.Subtotal = 1000;
  basket.DiscountTotal = 100;
  basket.VoucherIssueTotal = 500;
  basket.CashierID = "u-anna";
  WriteSale(basket,
            {Line("D", 1, "coffee", "Flat White", 2, 2000, 100, 500, 600),
             Line("D", 2, "cake", "Cake", 1, 2000, 67, 333, 400)},
            {Pay("D", 1, "card", 1400)});
  for (auto [sale, amount, at] : {std::tuple{"V", 2500, "2026-03-14T06:00:00Z"}, {"D", 500, "2026-03-14T08:00:00Z"}}) {
    vouchers::VoucherRepo v;
    const std::string id = std::string("GV-") + sale;
    ASSERT_TRUE(v.CreateVoucher(ctx_, DB(),
                                {.ID = id, .OriginalAmountMinor = amount, .BalanceMinor = amount, .Currency = "EUR",
                                 .VoucherType = "multi_purpose", .Purpose = "multi_purpose", .Status = "active",
                                 .IssuedSaleID = sale, .CreatedAt = at}));
    ASSERT_TRUE(v.RecordVoucherTransaction(
        ctx_, DB(), {.ID = "t-" + id, .VoucherID = id, .SaleID = sale, .Type = "issue", .AmountMinor = amount,
                     .CreatedAt = at}));
  }

  auto m = [](int64_t v) { return Money::FromMinor(v); };
  const std::vector<OperatorSales> operators{{"u-bob", "bob", 1, m(2083), m(2500)},
                                             {"u-anna", "Anna", 2, m(765), m(900)}};
  struct Case {
    std::string_view reader;
    EODReport report;
  };
  const Case cases[] = {
      {"day", repo_.EndOfDay(ctx_, DB(), "2026-03-14").value()},
      {"instant", repo_.EndOfDayInstant(ctx_, DB(), from_, to_).value()},
      {"window with its tax bands", repo_.EODWindowInstant(ctx_, DB(), from_, to_).value().Report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_EQ(c.report.SalesCount, 3);
    EXPECT_EQ(c.report.Gross, 3400);
    EXPECT_EQ(c.report.Net, 3400);
    EXPECT_EQ(c.report.Operators, operators);
    EXPECT_EQ(c.report.VouchersIssuedCount, 2);
    EXPECT_EQ(c.report.VouchersIssued, 3000);
    // The money each method took is what the drawer and the terminal hold.
    int64_t taken = 0;
    for (const auto& m : c.report.Methods) taken += m.In;
    EXPECT_EQ(taken, 6400);
  }
  auto x = repo_.ShiftXReport(ctx_, DB(), "sh-v", At("2026-03-14T12:00:00Z"));
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->SalesGross, 3400);
  EXPECT_EQ(x->Net, 3400);
  EXPECT_EQ(x->VouchersIssuedCount, 2);
  EXPECT_EQ(x->VouchersIssued, 3000);
}

}  // namespace
}  // namespace cv::reports

namespace cv::reports {
namespace {

// The drawer block of a day adds up whatever the shifts did: it counts the
// closed shifts' own cash, and cash taken here with no shift open stands on
// its own line. One row per way a day's cash meets its shifts.
TEST_F(EndOfDayTest, TheDrawerAddsUpAndCashOutsideAnyShiftStandsApart) {
  struct Taking {
    std::string at;
    int64_t cash;  // net cash; a return gives it back
    bool ret = false, other_till = false, card = false;
    bool voided_in_shift = false;  // voided while the shift is open, before it closes
  };
  struct Case {
    std::string name;
    bool shift;                  // a shift 08:00-12:00 (UTC) on reg-1 with a float of 5000
    bool close_it;               // closed at 12:00
    std::vector<Taking> sales;
    bool want_block;
    int64_t want_shift_cash, want_outside;
  } cases[] = {
      {"no shift at all", false, false, {{"2026-03-14T07:00:00Z", 910}}, false, 0, 910},
      {"a sale before the shift and one in it",
       true,
       true,
       {{"2026-03-14T07:00:00Z", 910}, {"2026-03-14T09:00:00Z", 3250}},
       true,
       3250,
       910},
      {"a sale after the close", true, true, {{"2026-03-14T09:00:00Z", 3250}, {"2026-03-14T13:00:00Z", 910}}, true,
       3250, 910},
      {"everything inside the shift", true, true, {{"2026-03-14T09:00:00Z", 3250}}, true, 3250, 0},
      {"a shift still open holds its cash", true, false, {{"2026-03-14T09:00:00Z", 3250}}, false, 0, 0},
      {"a cash return with no shift gives cash back", false, false, {{"2026-03-14T09:00:00Z", 300, true}}, false, 0,
       -300},
      {"another till's cash is its own drawer's", false, false, {{"2026-03-14T09:00:00Z", 700, false, true}}, false,
       0, 0},
      {"a card payment is no drawer cash", false, false, {{"2026-03-14T09:00:00Z", 700, false, false, true}}, false,
       0, 0},
      // Taken with no shift open, handed back out of the shift's drawer.
      {"a sale before the shift voided in it",
       true,
       true,
       {{"2026-03-14T07:00:00Z", 910, false, false, false, true}, {"2026-03-14T09:00:00Z", 3250}},
       true,
       3250 - 910,
       910},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : {"payments", "sales", "shifts"}) Exec(std::string("DELETE FROM ") + t);
    // The day as the till lived it: the shift opens at 08:00 and closes at
    // 12:00 among the sales, each written at its time.
    bool opened = false, closed = false;
    auto open = [&] {
      OpenShift("sh", "reg-1", 5000, "2026-03-14T08:00:00Z");
      CashAdjustment("sh", "payout", -200, "Milk", "2026-03-14T10:00:00Z");
      opened = true;
    };
    auto close = [&] {
      // The expected cash the shift's own close computes.
      auto expected = tills::ShiftsRepo().ComputeExpectedCash(ctx_, DB(), "sh", 5000);
      ASSERT_TRUE(expected) << expected.error();
      CloseShift("sh", *expected, *expected, 0, "2026-03-14T12:00:00Z");
      closed = true;
    };
    int n = 0;
    for (const auto& s : c.sales) {
      if (c.shift && !opened && s.at >= "2026-03-14T08:00:00Z") open();
      if (c.close_it && opened && !closed && s.at > "2026-03-14T12:00:00Z") close();
      std::string id = "S" + std::to_string(++n);
      InsertSaleParams p = Sale(id, "R-" + std::to_string(100 + n), s.at, s.cash, 0);
      if (s.ret) p.SaleType = "return";
      if (s.other_till) {
        p.TillID = "till-b";
        p.RegisterID = "";
      }
      WriteSale(p, {}, {Pay(id, 1, s.card ? "card" : "cash", s.cash)});
    }
    if (c.shift && !opened) open();
    for (size_t i = 0; i < c.sales.size(); ++i) {
      if (!c.sales[i].voided_in_shift) continue;
      ASSERT_TRUE(opened && !closed);
      ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, DB(), "S" + std::to_string(i + 1), "completed", "voided"));
    }
    if (c.close_it && !closed) close();
    for (bool instant : {false, true}) {
      SCOPED_TRACE(instant ? "instant" : "day");
      auto r = instant ? repo_.EndOfDayInstant(ctx_, DB(), from_, to_) : repo_.EndOfDay(ctx_, DB(), "2026-03-14");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->CashOutsideShifts, c.want_outside);
      ASSERT_EQ(r->CashReconciliation.has_value(), c.want_block);
      if (!c.want_block) continue;
      const auto& d = *r->CashReconciliation;
      EXPECT_EQ(d.CashSales, c.want_shift_cash);
      EXPECT_EQ(d.OpeningFloat + d.CashSales + d.TipsHeldOut + d.PayIns + d.PayOuts, d.Calculated)
          << "the drawer block adds up";
    }
    auto back = DecodeEODReport(EncodeEODReport(*repo_.EndOfDayInstant(ctx_, DB(), from_, to_)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->CashOutsideShifts, c.want_outside) << "the archived report keeps it";
  }
}

}  // namespace
}  // namespace cv::reports
