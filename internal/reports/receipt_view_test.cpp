/*
 * Checks the business-day calculation on its own, then the receipt pages against sales placed on
 * and around the edges of one day. The calculation runs through a table of time zones and instants
 * without a database. The page tests share a fixture that writes six sales before each test, four
 * of which belong to the day: A, E, F and B in page order. They query with the window the
 * calculation itself produced, so an error there would show in the pages too.
 */
#include "internal/reports/receipt_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;
using reportstest::ScopedTZ;

// The rows sit on the boundaries. With a 04:00 start, 03:59 shifts back to 23:59 of the day
// before, while 04:00 shifts to 00:00 and opens the new day. Others step back over a month end and
// over a year end with a start at half past midnight.
TEST(ReceiptsBusinessDay, TheDayNowFallsInShiftedByItsStart) {
  struct Case {
    const char* tz;
    const char* now;
    int hour, minute, days_back;
    const char* date;
    const char* start;
    const char* end;
  } cases[] = {
      {"Asia/Dubai", "2026-12-14T03:59:00+04:00", 4, 0, 0, "2026-12-13", "2026-12-13T04:00:00+04:00",
       "2026-12-14T04:00:00+04:00"},
      {"Asia/Dubai", "2026-12-14T10:00:00+04:00", 4, 0, 1, "2026-12-13", "2026-12-13T04:00:00+04:00",
       "2026-12-14T04:00:00+04:00"},
      {"Asia/Dubai", "2026-12-14T04:00:00+04:00", 4, 0, 0, "2026-12-14", "2026-12-14T04:00:00+04:00",
       "2026-12-15T04:00:00+04:00"},
      {"Asia/Dubai", "2026-12-14T02:30:00+04:00", 4, 0, 0, "2026-12-13", "2026-12-13T04:00:00+04:00",
       "2026-12-14T04:00:00+04:00"},
      {"Asia/Dubai", "2026-03-01T10:00:00+04:00", 0, 0, 1, "2026-02-28", "2026-02-28T00:00:00+04:00",
       "2026-03-01T00:00:00+04:00"},
      {"Asia/Dubai", "2026-01-01T00:10:00+04:00", 0, 30, 0, "2025-12-31", "2025-12-31T00:30:00+04:00",
       "2026-01-01T00:30:00+04:00"},
      // Summer time begins: the day has 23 hours.
      {"Europe/Berlin", "2026-03-29T12:00:00+02:00", 0, 0, 0, "2026-03-29", "2026-03-29T00:00:00+01:00",
       "2026-03-30T00:00:00+02:00"},
  };
  for (const auto& c : cases) {
    // The zone has to hold for the whole loop body, because both the calculation and
    // FormatRFC3339Local read the local offset. In Berlin the same day therefore starts at +01:00
    // and ends at +02:00.
    ScopedTZ tz(c.tz);
    SCOPED_TRACE(std::string(c.tz) + " " + c.now);
    ReceiptsDay d = receiptsBusinessDay(At(c.now), c.hour, c.minute, c.days_back);
    EXPECT_EQ(d.Date, c.date);
    EXPECT_EQ(FormatRFC3339Local(d.Start), c.start);
    EXPECT_EQ(FormatRFC3339Local(d.End), c.end);
  }
}

class ReceiptView : public reportstest::ReportsTest {
 protected:
  // Business day 13 December 2026 from 04:00 in Dubai.
  void SetUp() override {
    // An override replaces the base SetUp, so it is called explicitly, ahead of the first sale
    // written.
    ReportsTest::SetUp();
    // At the day's first second, in SQLite's UTC form.
    InsertSaleParams a = Sale("A", "R-1", "2026-12-13 00:00:00", 1000, 100);
    a.CashierID = "u-anna";
    WriteSale(a,
              {Line("A", 2, "cake", "Cake", 1, 500, 19, 381, 400),
               Line("A", 1, "coffee", "Flat White", 2, 2000, 100, 500, 600)},
              {Pay("A", 1, "cash", 5000, 4000, 150), Pay("A", 2, "card", 0, 0, 50)});
    // 03:59 local on the 14th, with its offset: still the 13th.
    InsertSaleParams b = Sale("B", "R-2", "2026-12-14T03:59:00+04:00", 300, 50);
    b.SaleType = "return";
    b.TillID = "till-b";
    WriteSale(b, {}, {});
    // The 14th's first second belongs to the next day.
    WriteSale(Sale("C", "R-3", "2026-12-14T00:00:00Z", 300, 50), {}, {});
    // Voided inside the day.
    WriteSale(Sale("D", "R-4", "2026-12-13T10:00:00Z", 300, 50), {}, {});
    // D's time, 14:00 in Dubai, lies well inside the window, so only the status filter can leave
    // it out.
    Void("D", "2026-12-13T11:00:00Z");
    // Same second as E: the id decides.
    WriteSale(Sale("F", "R-6", "2026-12-13T12:00:00Z", 200, 0), {}, {Pay("F", 1, "cash", 5000, 3000)});
    // 16:00+04:00 is 12:00 UTC, the same second as F. E is written after F and its stored text
    // sorts later, so neither insertion order nor plain text order would put it first.
    WriteSale(Sale("E", "R-5", "2026-12-13T16:00:00+04:00", 100, 0), {}, {});
  }

  // A member initialiser runs when the fixture is constructed, before SetUp, so the process zone
  // must already be +04:00 by then. The instant is the day's last minute, the same as B's.
  ReceiptsDay day_ = receiptsBusinessDay(At("2026-12-14T03:59:00+04:00"), 4, 0, 0);
};

TEST_F(ReceiptView, OneBusinessDayInOrderWithLinesAndPayments) {
  ASSERT_EQ(day_.Date, "2026-12-13");
  auto got = ReceiptViewRepo().ListReceiptViewRows(ctx_, DB(), day_.Date, day_.Start, day_.End, 50, 0);
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> ids;
  for (const auto& r : *got) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "E", "F", "B"}))
      << "by time through datetime(), then id; voided and next-day sales left out";

  // The indexes below follow the order just checked: 0 is A, 2 is F and 3 is B. A's tip is the sum
  // over both its payments, 150 + 50 = 200.
  const ReceiptViewRow& a = (*got)[0];
  EXPECT_EQ(a.TipMinor, 200);
  ASSERT_EQ(a.Lines.size(), 2u);
  EXPECT_EQ(a.Lines[0].Name, "Flat White") << "lines by line number";
  EXPECT_EQ((*got)[2].Payments, (std::vector<ReceiptViewPayment>{{"cash", 2000, 0}})) << "50.00 less 30.00 change";
  EXPECT_EQ((*got)[3].SaleType, "return");
  EXPECT_EQ((*got)[3].TillID, "till-b");

  // B has no lines, payments or cashier, so it shows the empty forms: [] for the lists and "" for
  // the cashier. created_at keeps its stored offset although the comparison was made in UTC.
  EXPECT_EQ(nlohmann::ordered_json((*got)[3]).dump(),
            R"({"id":"B","receipt_no":"R-2","sale_type":"return","business_date":"2026-12-13",)"
            R"("created_at":"2026-12-14T03:59:00+04:00","till_id":"till-b","cashier_id":"","currency":"GBP",)"
            R"("subtotal_minor":250,"discount_minor":0,"tax_minor":50,"total_minor":300,"tip_minor":0,)"
            R"("fiscal_signed":false,"lines":[],"payments":[]})");
  EXPECT_EQ(nlohmann::ordered_json(a.Payments[0]).dump(),
            R"({"method_id":"cash","amount_minor":1000,"tip_minor":150})");
  // quantity is a double, so a whole number is written as 2.0.
  EXPECT_EQ(nlohmann::ordered_json(a.Lines[0]).dump(),
            R"({"line_no":1,"item_id":"coffee","variant_id":"","name":"Flat White","sku":"","quantity":2.0,)"
            R"("unit_price_minor":300,"discount_minor":0,"tax_minor":100,"total_minor":600})");
}

TEST_F(ReceiptView, PagesContinueAndEmptyDaysAreEmpty) {
  ReceiptViewRepo repo;
  auto all = repo.ListReceiptViewRows(ctx_, DB(), day_.Date, day_.Start, day_.End, 50, 0);
  ASSERT_TRUE(all) << all.error();
  std::vector<ReceiptViewRow> paged;
  // Offsets 0, 2 and 4 give two full pages of the four sales and then one past the end, which must
  // be empty and not an error. Joined together they must equal the single large page, with no sale
  // repeated or skipped.
  for (int offset = 0; offset < 6; offset += 2) {
    auto page = repo.ListReceiptViewRows(ctx_, DB(), day_.Date, day_.Start, day_.End, 2, offset);
    ASSERT_TRUE(page) << page.error();
    EXPECT_LE(page->size(), 2u);
    paged.insert(paged.end(), page->begin(), page->end());
  }
  EXPECT_EQ(paged, *all);

  // No sale was written for 20 December, so the call must succeed with an empty list.
  ReceiptsDay empty = receiptsBusinessDay(At("2026-12-20T12:00:00+04:00"), 4, 0, 0);
  auto none = repo.ListReceiptViewRows(ctx_, DB(), empty.Date, empty.Start, empty.End, 50, 0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(ReceiptView, FiscalEvidenceThroughItsLookUp) {
  std::vector<std::string> asked;
  ReceiptViewRepo repo(
      [&](const Context&, db::Querier&, std::span<const std::string> ids) -> Result<std::set<std::string>> {
        asked.assign(ids.begin(), ids.end());
        // E is on the page and ZZ is not: the first must mark its row, the second must change
        // nothing.
        return std::set<std::string>{"E", "ZZ"};
      });
  auto got = repo.ListReceiptViewRows(ctx_, DB(), day_.Date, day_.Start, day_.End, 50, 0);
  ASSERT_TRUE(got) << got.error();
  // assign replaces what an earlier call stored, so finding all four ids here shows that one call
  // received the whole page, in page order.
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "E", "F", "B"}));
  for (const auto& r : *got) EXPECT_EQ(r.FiscalSigned, r.ID == "E") << r.ID;
}

}  // namespace
}  // namespace cv::reports
