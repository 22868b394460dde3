/*
 * Checks the SQL text that picks report rows by time, first as plain strings and then by running
 * it against a test database. The string tests pin conditions, bound arguments and column
 * expressions exactly, since SQLite matches an expression index by how the expression is written.
 * The database tests write sales through the fixture, run the conditions with their arguments and
 * compare the sales found. The last test asks SQLite for its query plans, so a condition that
 * still finds the right rows but loses its index fails too.
 */
#include "internal/reports/windows.h"

#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"
#include "internal/reports/reports_internal.h"

namespace cv::reports {
namespace {

using reportstest::At;

TEST(WindowArgs, BoundsAreUTCSecondsAndZeroIsYearOne) {
  struct Case {
    Time from, to;
    std::string want_from, want_to;
  };
  // The third case moves both bounds by their offsets: 10:00 at +01:00 is 09:00 UTC, and 00:30 at
  // -02:00 is 02:30 UTC on the same date.
  const Case cases[] = {
      {Time{}, At("2026-03-14T10:00:00Z"), "0001-01-01 00:00:00", "2026-03-14 10:00:00"},
      // A fraction is dropped, never rounded up.
      {At("2026-03-14T10:00:00.9Z"), At("2026-03-14T11:59:59.999Z"), "2026-03-14 10:00:00", "2026-03-14 11:59:59"},
      {At("2026-03-14T10:00:00+01:00"), At("2026-03-15T00:30:00-02:00"), "2026-03-14 09:00:00",
       "2026-03-15 02:30:00"},
  };
  for (const auto& c : cases) {
    auto [f, t] = windowArgs(c.from, c.to);
    EXPECT_EQ(f, c.want_from);
    EXPECT_EQ(t, c.want_to);
  }
}

// Condition and arguments must agree in number: one placeholder with one argument when there is no
// start, two with two otherwise, lower bound first. A caller binds the arguments at the point
// where it places the condition, so a mismatch would shift the binding of whatever follows.
TEST(InstantWindow, ZeroStartHasOnlyTheUpperBound) {
  auto open = instantWindow("x", Time{}, At("2026-03-14T10:00:00Z"));
  EXPECT_EQ(open.condition, "datetime(x) < datetime(?)");
  EXPECT_EQ(open.args, std::vector<std::string>{"2026-03-14 10:00:00"});
  auto closed = instantWindow("x", At("2026-03-14T09:00:00Z"), At("2026-03-14T10:00:00Z"));
  EXPECT_EQ(closed.condition, "(datetime(x) >= datetime(?) AND datetime(x) < datetime(?))");
  EXPECT_EQ(closed.args, (std::vector<std::string>{"2026-03-14 09:00:00", "2026-03-14 10:00:00"}));
}

// COALESCE takes its first non-null argument, so the order is part of the meaning: a sale counts
// at its recorded time if it has one, then at its completion, then at its creation. Changing the
// text here means changing the index expression with it.
TEST(ArrivalColumns, WrittenAsTheIndexesExpectThem) {
  EXPECT_EQ(saleArrivalCol("s"), "COALESCE(s.recorded_at, s.completed_at, s.created_at)");
  EXPECT_EQ(saleArrivalCol(), "COALESCE(recorded_at, completed_at, created_at)");
  EXPECT_EQ(eventArrivalCol("e"), "COALESCE(e.received_at, e.created_at)");
  EXPECT_EQ(eventArrivalCol(), "COALESCE(received_at, created_at)");
}

TEST(BusinessDayStart, OnlyTwoDigitTimesOfTheDay) {
  struct Case {
    std::string_view text;
    BusinessDayStart want;
  };
  // Each refused text breaks one rule: a one-digit hour, an hour past 23, a minute past 59,
  // nothing at all, a trailing character. They give the same value as a real "00:00", so a caller
  // cannot tell a bad setting from midnight.
  const Case cases[] = {{"04:00", {4, 0}}, {"23:59", {23, 59}}, {"00:00", {0, 0}}, {"4:00", {0, 0}},
                        {"24:00", {0, 0}}, {"12:60", {0, 0}},   {"", {0, 0}},      {"04:30x", {0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(ParseBusinessDayStart(c.text), c.want) << c.text;
  EXPECT_EQ(businessDayModifiers({4, 30}), (std::pair<std::string, std::string>{"-4 hours", "-30 minutes"}));
  // Zero is written without a minus sign and still gives two modifiers, so a query can bind both
  // whatever the setting.
  EXPECT_EQ(businessDayModifiers({0, 0}), (std::pair<std::string, std::string>{"0 hours", "0 minutes"}));
}

// Gives the database tests a suite of their own; the plan test further down uses it as well.
class WindowsDBTest : public reportstest::ReportsTest {};

// The window conditions against stored sales, as the queries bind them.
TEST_F(WindowsDBTest, StoredTimesCompareAsUTCSeconds) {
  WriteSale(Sale("half", "R-1", "2026-03-14T10:00:00.5Z", 100, 0), {}, {});
  WriteSale(Sale("offset", "R-2", "2026-03-14T10:00:00+01:00", 100, 0), {}, {});
  // The recorded time comes first in the sale's arrival expression, so this moves the sale from
  // 09:00 UTC, its completion, to 12:00 UTC.
  Exec("UPDATE sales SET recorded_at = '2026-03-14T12:00:00Z' WHERE id = 'offset'");
  auto inWindow = [&](Time from, Time to) {
    Where w = saleInstantWhere(from, to, "s");
    std::vector<std::string> ids;
    auto rows = DB().Query(ctx_, "SELECT s.id FROM sales s WHERE " + w.condition + " ORDER BY s.id", w.args);
    EXPECT_TRUE(rows);
    while (rows->Next()) ids.emplace_back(rows->stmt().Text(0));
    return ids;
  };
  // A bound at 10:00:00.9 binds 10:00:00, so a sale stored at 10:00:00.5 is in.
  EXPECT_EQ(inWindow(At("2026-03-14T10:00:00.9Z"), At("2026-03-14T11:00:00Z")), std::vector<std::string>{"half"});
  // +01:00 compares as 09:00 UTC, but the sale counts at its recorded time.
  EXPECT_EQ(inWindow(At("2026-03-14T08:30:00Z"), At("2026-03-14T09:30:00Z")), std::vector<std::string>{});
  // The upper bound is exclusive: a window ending at 12:00:00 would leave out the sale recorded in
  // that second, so it ends one second later.
  EXPECT_EQ(inWindow(Time{}, At("2026-03-14T12:00:01Z")), (std::vector<std::string>{"half", "offset"}));
  // Day mode still counts it on its creation day.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE local_date = '2026-03-14'"), 2);
}

// In winter Berlin is one hour ahead of UTC, so the sale falls one minute before a business day
// that starts at 04:00. Four hours back from 03:59 on 2 March is 23:59 on 1 March, which moves the
// date, the weekday and the hour together.
TEST_F(WindowsDBTest, BusinessDayShiftsEarlyHoursToThePreviousDay) {
  // The 'localtime' modifier depends on the time zone in force, so this must stay in scope until
  // the query has run.
  reportstest::ScopedTZ tz(kBerlin);
  WriteSale(Sale("late", "R-1", "2026-03-02T02:59:00Z", 100, 0), {}, {});  // 03:59 in Berlin
  auto [h, m] = businessDayModifiers(ParseBusinessDayStart("04:00"));
  std::string day, weekday, hour;
  // SQLite applies modifiers from left to right, so the shift is taken from local time, not from
  // UTC. The numbered parameters let two bound values serve the three expressions.
  ASSERT_TRUE(DB().QueryRow(ctx_,
                            "SELECT date(created_at, 'localtime', ?1, ?2), strftime('%w', created_at, 'localtime', ?1, "
                            "?2), strftime('%H', created_at, 'localtime', ?1, ?2) FROM sales",
                            h, m)
                  .Scan(day, weekday, hour));
  EXPECT_EQ(day, "2026-03-01");
  EXPECT_EQ(weekday, "0");  // 1 March 2026 is a Sunday
  EXPECT_EQ(hour, "23");
  // The shift exists only in the query; the stored date stays the calendar day.
  EXPECT_EQ(Text("SELECT local_date FROM sales"), "2026-03-02");
}

}  // namespace
}  // namespace cv::reports

namespace cv::reports {
namespace {

// The window conditions must be written so that the report indexes serve
// them; a drifted expression falls back to a scan of every sale. The sales a
// window counts are walked in their index's order, completed ones and voided
// ones apart, without a sort of the window.
TEST_F(WindowsDBTest, WindowsUseTheReportIndexes) {
  const Time from = At("2026-03-14T00:00:00Z"), to = At("2026-03-15T00:00:00Z");
  struct Case {
    std::string name;
    Where w;
    std::string index, order;  // order: the walk that must need no sort
  };
  // The earlier voids are optional and dereferenced here, which is valid because these windows
  // have a start; the window without one is checked after the loop.
  const Case cases[] = {
      {"instant", instantSales(from, to).counted, "idx_sales_status_recorded_dt", instantSaleOrder()},
      {"no start", instantSales(Time{}, to).counted, "idx_sales_status_recorded_dt", instantSaleOrder()},
      {"day", daySales("2026-03-14", "2026-03-14").counted, "idx_sales_status_local_date", ""},
      {"created", createdSales(from, to).counted, "idx_sales_status_created_dt",
       "s.status, datetime(s.created_at), s.rowid"},
      {"instant voids of earlier sales", *instantSales(from, to).voided_earlier, "idx_sales_status_voided_dt", ""},
      {"day voids of earlier sales", *daySales("2026-03-14", "2026-03-14").voided_earlier,
       "idx_sales_status_voided_local_date", ""},
      {"created voids of earlier sales", *createdSales(from, to).voided_earlier, "idx_sales_status_voided_dt", ""},
      {"each day its own", ownDaySales("2026-03-01", "2026-03-14").counted, "idx_sales_status_local_date", ""},
      {"each day its own voids of earlier sales", *ownDaySales("2026-03-01", "2026-03-14").voided_earlier,
       "idx_sales_status_voided_local_date", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sql = kSaleTotalsOf + c.w.condition;
    // A case with an order plans a plain ordered walk instead of the totals, because totals over
    // the whole window would not show whether the rows come out of the index already sorted.
    if (!c.order.empty()) sql = "SELECT s.id FROM sales s WHERE " + c.w.condition + " ORDER BY " + c.order;
    // EXPLAIN QUERY PLAN returns the steps SQLite would take without running the statement; the
    // readable text of a step is in its fourth column, index 3.
    auto rows = DB().Query(ctx_, "EXPLAIN QUERY PLAN " + sql, c.w.args);
    ASSERT_TRUE(rows) << rows.error();
    std::string plan;
    while (rows->Next()) plan += std::string(rows->stmt().Text(3)) + "\n";
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
    // SQLite names a temporary B-tree in the plan when it has to sort rows itself.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
  EXPECT_FALSE(instantSales(Time{}, to).voided_earlier) << "nothing is earlier than a window without a start";
}

}  // namespace
}  // namespace cv::reports
