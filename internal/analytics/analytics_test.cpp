#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/analytics/analytics_repo.h"
#include "internal/clock/clock.h"
#include "internal/reports/reports_fixture_test.h"
#include "internal/reports/windows.h"

namespace cv::analytics {
namespace {

using reports::reportstest::At;
using reports::reportstest::ScopedTZ;
using sales::InsertSaleParams;
using sales::SaleLineRow;

class Trading : public reports::reportstest::ReportsTest {
 protected:
  // Four days in Dubai (UTC+4); 1 March 2026 is a Sunday. Worked by hand:
  //  T1 Mon 2 Mar 03:30: 2 Flat White 600 + 1 Cake 400 = 1000, tax 100.
  //  T2 Mon 2 Mar 08:30: 1 Flat White 300 + 1 Dress Red (variant) 200 = 300 as
  //     stored, tax 50.
  //  T3 Tue 3 Mar 12:00: 1 "Flat White L" (renamed coffee) 500 + gift wrap,
  //     quantity 0; total 500, tax 80, a discount of 50.
  //  R1 Tue 3 Mar 13:00: a return of 1 Flat White, 300.
  //  V1 Mon 2 Mar 10:00: 999 with a discount of 70, voided.
  //  Y1 Sun 2 Mar 2025 10:00: 700, a year earlier.
  void SetUp() override {
    ReportsTest::SetUp();
    Exec("UPDATE items SET cost_price = 100 WHERE id = 'coffee'");
    Exec(
        "INSERT INTO items (id, name, sku, base_price, cost_price) VALUES ('dress', 'Dress', 'DR', 300, 50), "
        "('jam', 'Jam', 'J-1', 199, NULL), ('salt', 'Salt', NULL, 10, NULL), ('hat', 'Hat', NULL, 500, NULL)");
    Exec("INSERT INTO items (id, name, base_price, is_active) VALUES ('old', 'Old', 900, 0)");
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('svc', 'Service', 900, 1)");
    Exec(
        "INSERT INTO item_variants (id, item_id, name, price, cost_price) VALUES ('dr', 'dress', 'Red', 200, 80), "
        "('hs', 'hat', 'Small', 500, NULL)");
    Exec(
        "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'jam', 'loc_main', 2), "
        "('i2', 'jam', 'loc_back', 0.5), ('i3', 'salt', 'loc_main', 10), ('i4', 'cake', 'loc_main', 10), "
        "('i5', 'dress', 'loc_main', 3), ('i6', 'old', 'loc_main', 5), ('i7', 'svc', 'loc_main', 5), "
        "('i8', 'salt', 'loc_back', -1)");
    Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('i9', 'hs', 'loc_main', 7)");

    WriteSale(Sale("T1", "R1", "2026-03-01T23:30:00Z", 1000, 100),
              {Line("T1", 1, "coffee", "Flat White", 2, 2000, 100, 500, 600),
               Line("T1", 2, "cake", "Cake", 1, 500, 19, 381, 400)},
              {Pay("T1", 1, "cash", 1000)});
    SaleLineRow red = Line("T2", 2, "", "Dress Red", 1, 2000, 33, 167, 200);
    red.VariantID = "dr";
    WriteSale(Sale("T2", "R2", "2026-03-02T04:30:00Z", 300, 50),
              {Line("T2", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300), red}, {Pay("T2", 1, "card", 300)});
    WriteSale(Sale("T3", "R3", "2026-03-03T08:00:00Z", 500, 80),
              {Line("T3", 1, "coffee", "Flat White L", 1, 2000, 80, 420, 500),
               Line("T3", 2, "item-1", "Gift wrap", 0, 0, 0, 0, 0)},
              {Pay("T3", 1, "cash", 500)});
    Exec("INSERT INTO sale_discounts (id, sale_id, type, value, amount) VALUES ('d1', 'T3', 'amount', 50, 50)");
    InsertSaleParams r1 = Sale("R1", "R4", "2026-03-03T09:00:00Z", 300, 50);
    r1.SaleType = "return";
    WriteSale(r1, {Line("R1", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300)}, {Pay("R1", 1, "cash", 300)});
    WriteSale(Sale("V1", "R5", "2026-03-02T06:00:00Z", 999, 0), {Line("V1", 1, "jam", "Jam", 1, 0, 0, 999, 999)}, {});
    Exec("INSERT INTO sale_discounts (id, sale_id, type, value, amount) VALUES ('d2', 'V1', 'amount', 70, 70)");
    Void("V1", "2026-03-02T07:00:00Z");
    WriteSale(Sale("Y1", "R6", "2025-03-02T06:00:00Z", 700, 0), {Line("Y1", 1, "salt", "Salt", 1, 0, 0, 700, 700)}, {});
  }

  std::vector<MarginRow> MarginsBySeparateQuery(Time from, Time to, int limit);

  const Time from_ = At("2026-03-01T00:00:00Z"), to_ = At("2026-03-05T00:00:00Z");
  AnalyticsRepo repo_;
};

TEST_F(Trading, BusinessDaysHoursAndWeekdays) {
  struct Case {
    int hours, minutes;
    std::vector<DailySales> days;
    std::vector<BusySlot> by_hour, by_weekday;
  } cases[] = {
      // 03:30 under a 04:00 start belongs to the day before, a Sunday.
      {4,
       0,
       {{"2026-03-03", 1, 500, 80}, {"2026-03-02", 1, 300, 50}, {"2026-03-01", 1, 1000, 100}},
       {{4, 1, 300}, {8, 1, 500}, {23, 1, 1000}},
       {{0, 1, 1000}, {1, 1, 300}, {2, 1, 500}}},
      {0,
       0,
       {{"2026-03-03", 1, 500, 80}, {"2026-03-02", 2, 1300, 150}},
       {{3, 1, 1000}, {8, 1, 300}, {12, 1, 500}},
       {{1, 2, 1300}, {2, 1, 500}}},
      // 08:30 under a 06:00 start is slot 2.
      {6,
       0,
       {{"2026-03-03", 1, 500, 80}, {"2026-03-02", 1, 300, 50}, {"2026-03-01", 1, 1000, 100}},
       {{2, 1, 300}, {6, 1, 500}, {21, 1, 1000}},
       {{0, 1, 1000}, {1, 1, 300}, {2, 1, 500}}},
      {3,
       45,
       {{"2026-03-03", 1, 500, 80}, {"2026-03-02", 1, 300, 50}, {"2026-03-01", 1, 1000, 100}},
       {{4, 1, 300}, {8, 1, 500}, {23, 1, 1000}},
       {{0, 1, 1000}, {1, 1, 300}, {2, 1, 500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:02d}:{:02d}", c.hours, c.minutes));
    EXPECT_EQ(repo_.SalesByDay(ctx_, DB(), from_, to_, c.hours, c.minutes).value(), c.days);
    EXPECT_EQ(repo_.SalesByHour(ctx_, DB(), from_, to_, c.hours, c.minutes).value(), c.by_hour);
    EXPECT_EQ(repo_.SalesByWeekday(ctx_, DB(), from_, to_, c.hours, c.minutes).value(), c.by_weekday);
  }
  EXPECT_EQ(nlohmann::ordered_json(DailySales{"2026-03-02", 1, 300, 50}).dump(),
            R"({"day":"2026-03-02","count":1,"total":300,"tax_total":50})");
  // The window is half open on the creation time: T1 falls out when it ends
  // at T1's own second.
  EXPECT_EQ(repo_.SalesByDay(ctx_, DB(), from_, At("2026-03-01T23:30:00Z"), 0, 0).value().size(), 0u);
}

TEST_F(Trading, ItemListsByLimit) {
  const std::vector<TopItem> top = {
      {"Flat White L", 1, 500}, {"Flat White", 2, 480}, {"Cake", 1, 400}, {"Dress Red", 1, 120}, {"Gift wrap", 0, 0}};
  struct Case {
    int limit;
    size_t rows;
  } cases[] = {{10, 5}, {-1, 5}, {2, 2}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(repo_.TopItems(ctx_, DB(), from_, to_, c.limit).value(),
              std::vector<TopItem>(top.begin(), top.begin() + c.rows))
        << "the renamed coffee sells under both names; T2's 300 splits 180 and 120 over its lines; the coffee "
           "returned is taken off its name (3 for 780 less 1 for 300); voids count nowhere";
  }
  EXPECT_EQ(
      repo_.SlowItems(ctx_, DB(), from_, to_, -1).value(),
      (std::vector<TopItem>{{"Dress Red", 1, 120}, {"Cake", 1, 400}, {"Flat White", 2, 480}, {"Flat White L", 1, 500}}))
      << "a name that sold nothing is not slow";
  // The tab's two lists never name one item twice: the best take the better
  // half, the slow ones the rest.
  auto lists = repo_.Items(ctx_, DB(), from_, to_, 10).value();
  EXPECT_EQ(lists.Top, std::vector<TopItem>(top.begin(), top.begin() + 3));
  EXPECT_EQ(lists.Slow, (std::vector<TopItem>{{"Dress Red", 1, 120}}));
  EXPECT_EQ(repo_.MarginByItem(ctx_, DB(), from_, to_, 10).value(),
            (std::vector<MarginRow>{
                {"Flat White", 780, 300, 480}, {"Flat White L", 500, 100, 400}, {"Dress Red", 120, 80, 40}}))
      << "revenue as on the item lists (T2's discount lowers its lines' margins); the variant's own cost; cake "
         "and gift wrap have no cost price";
  // Jam: 2.5 at 199 is 497 (truncated); salt's row of -1 is no stock.
  // Cake and Dress sold (Dress as its variant), Hat has stock only as a
  // variant, Old is retired and Service untracked.
  EXPECT_EQ(repo_.DeadStock(ctx_, DB(), from_, to_, 10).value(),
            (std::vector<DeadStockRow>{{"Jam", "J-1", 2.5, 497}, {"Salt", "", 10, 100}}));
  EXPECT_EQ(repo_.DeadStock(ctx_, DB(), from_, to_, 1).value().size(), 1u);
}

TEST_F(Trading, PeriodFigures) {
  EXPECT_EQ(repo_.RefundsByWindow(ctx_, DB(), from_, to_).value(), (RefundTotals{300, 1, 50}));
  EXPECT_EQ(repo_.DiscountsByWindow(ctx_, DB(), from_, to_).value(), 50) << "the voided sale's discount is gone";
  auto cmp = repo_.PeriodComparison(ctx_, DB(), from_, to_);
  ASSERT_TRUE(cmp) << cmp.error();
  EXPECT_EQ(cmp->first, (PeriodTotals{1800, 3}));
  EXPECT_EQ(cmp->second, (PeriodTotals{700, 1}));

  // 29 February to 1 March 2024 compares with 1 March to 1 March 2023: empty,
  // though a sale on 28 February 2023 would fill a window moved to the 28th.
  WriteSale(Sale("L1", "R7", "2024-02-29T06:00:00Z", 400, 0), {}, {});
  WriteSale(Sale("L2", "R8", "2023-02-28T08:00:00Z", 800, 0), {}, {});
  auto leap = repo_.PeriodComparison(ctx_, DB(), At("2024-02-29T00:00:00+04:00"), At("2024-03-01T00:00:00+04:00"));
  ASSERT_TRUE(leap) << leap.error();
  EXPECT_EQ(leap->first, (PeriodTotals{400, 1}));
  EXPECT_EQ(leap->second, (PeriodTotals{0, 0}));

  const Time evening = At("2026-03-03T23:30:00+04:00");
  EXPECT_EQ(repo_.DayTotal(ctx_, DB(), 0, evening).value(), (PeriodTotals{500, 1}));
  EXPECT_EQ(repo_.DayTotal(ctx_, DB(), 1, evening).value(), (PeriodTotals{1300, 2}))
      << "local dates, no business-day start: T1 at 03:30 is on the 2nd";
}

// The margins as a query of their own gives them: each name's cost from its
// lines (the variant's cost price, else the item's; an empty item id is the
// variant's item), listed only when every line of the name has one.
std::vector<MarginRow> Trading::MarginsBySeparateQuery(Time from, Time to, int limit) {
  auto [f, t] = reports::windowArgs(from, to);
  auto rows = DB().Query(
      ctx_,
      "SELECT l.name_snapshot, CAST(SUM(l.quantity * COALESCE(v.cost_price, i.cost_price)) AS INTEGER), "
      "SUM(COALESCE(v.cost_price, i.cost_price) IS NULL) FROM sale_lines l JOIN sales s ON s.id = l.sale_id "
      "LEFT JOIN item_variants v ON v.id = l.variant_id "
      "LEFT JOIN items i ON i.id = COALESCE(NULLIF(l.item_id, ''), v.item_id) "
      "WHERE s.status = 'completed' AND s.sale_type = 'sale' AND datetime(s.created_at) >= datetime(?) AND "
      "datetime(s.created_at) < datetime(?) GROUP BY l.name_snapshot",
      f, t);
  if (!rows) {
    ADD_FAILURE() << rows.error();
    return {};
  }
  std::map<std::string, int64_t> cost;
  while (rows->Next()) {
    std::string name;
    std::optional<int64_t> sum;
    int64_t unknown = 0;
    EXPECT_TRUE(rows->Scan(name, sum, unknown));
    if (unknown == 0 && sum) cost.emplace(name, *sum);
  }
  std::vector<MarginRow> out;
  auto articles = reports::ReportsRepo().SalesByArticle(ctx_, DB(), from, to);
  EXPECT_TRUE(articles) << articles.error();
  for (const auto& a : articles.value_or(std::vector<reports::ArticleSales>{})) {
    if (auto c = cost.find(a.Name); c != cost.end()) out.push_back({a.Name, a.Gross.Minor(), c->second, a.Gross.Minor() - c->second});
  }
  std::stable_sort(out.begin(), out.end(), [](const MarginRow& a, const MarginRow& b) { return a.Margin > b.Margin; });
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// The screens read each family of figures in one pass (Headline, Trend,
// Items, BreakdownsByWindow); the figures are the ones the separate queries
// give, to the minor unit, over books with refunds, a void, a late entry
// from another till, a voucher sold, discounts on a sale and on a return,
// two tax rates and a year-ago sale.
TEST_F(Trading, OnePassFiguresEqualTheSeparateQueries) {
  FixtureDay();
  Exec("UPDATE sales SET voucher_issue_total = 200 WHERE id = 'S1'");
  Exec("INSERT INTO sale_discounts (id, sale_id, type, value, amount) VALUES ('d3', 'T3', 'percent', 10, 25), "
       "('d4', 'R1', 'amount', 30, 30), ('d5', 'S2', 'amount', 15, 15)");
  // A weighed line of a variant without a cost price of its own: its cost is
  // its item's.
  Exec("INSERT INTO item_variants (id, item_id, name, price, cost_price) VALUES ('db', 'dress', 'Blue', 200, NULL)");
  Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, quantity, unit_price, "
       "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
       "VALUES ('T1-3', 'T1', 3, NULL, 'db', 'Dress Blue', 1.5, 200, 0, 0, 300, 300)");
  reports::ReportsRepo books;
  struct Window {
    const char* name;
    Time from, to;
    int hours, minutes;
  } windows[] = {
      {"both weeks at midnight", At("2026-03-01T00:00:00Z"), At("2026-03-16T00:00:00Z"), 0, 0},
      {"both weeks from 04:30", At("2026-03-01T00:30:00Z"), At("2026-03-16T00:30:00Z"), 4, 30},
      {"the close's day, the late entry made before it", At("2026-03-13T20:00:00Z"), At("2026-03-14T20:00:00Z"), 0,
       0},
      {"a window ending at a sale's own second", At("2026-03-01T00:00:00Z"), At("2026-03-14T06:00:00Z"), 6, 0},
      {"nothing sold", At("2026-02-01T00:00:00Z"), At("2026-02-08T00:00:00Z"), 0, 0},
  };
  bool saw_refund = false, saw_discount = false, saw_year_ago = false;
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    auto days = repo_.SalesByDay(ctx_, DB(), w.from, w.to, w.hours, w.minutes).value();
    auto cmp = repo_.PeriodComparison(ctx_, DB(), w.from, w.to).value();
    auto refunds = repo_.RefundsByWindow(ctx_, DB(), w.from, w.to).value();
    auto discounts = repo_.DiscountsByWindow(ctx_, DB(), w.from, w.to).value();
    auto head = repo_.Headline(ctx_, DB(), w.from, w.to).value();
    int64_t days_tax = 0;
    for (const auto& d : days) days_tax += d.TaxTotal;
    EXPECT_EQ(head.SoldTax, days_tax);
    EXPECT_EQ(head.Sold, cmp.first);
    EXPECT_EQ(head.Refunds, refunds);
    EXPECT_EQ(head.Discounts, discounts);
    EXPECT_EQ(repo_.YearAgo(ctx_, DB(), w.from, w.to).value(), cmp.second);
    saw_refund = saw_refund || refunds.Count > 0;
    saw_discount = saw_discount || discounts > 0;
    saw_year_ago = saw_year_ago || cmp.second.Count > 0;

    auto trend = repo_.Trend(ctx_, DB(), w.from, w.to, w.hours, w.minutes).value();
    EXPECT_EQ(trend.Days, days);
    EXPECT_EQ(trend.Weekdays, repo_.SalesByWeekday(ctx_, DB(), w.from, w.to, w.hours, w.minutes).value());
    EXPECT_EQ(trend.Hours, repo_.SalesByHour(ctx_, DB(), w.from, w.to, w.hours, w.minutes).value());

    for (int limit : {10, 2, -1}) {
      SCOPED_TRACE(limit);
      auto items = repo_.Items(ctx_, DB(), w.from, w.to, limit).value();
      // The tab's lists are the heads of the separate ones, sharing no name.
      auto top = repo_.TopItems(ctx_, DB(), w.from, w.to, -1).value();
      auto slow = repo_.SlowItems(ctx_, DB(), w.from, w.to, -1).value();
      ASSERT_LE(items.Top.size(), top.size());
      EXPECT_TRUE(std::equal(items.Top.begin(), items.Top.end(), top.begin()));
      ASSERT_LE(items.Slow.size(), slow.size());
      EXPECT_TRUE(std::equal(items.Slow.begin(), items.Slow.end(), slow.begin()));
      for (const auto& t : items.Top) {
        EXPECT_TRUE(std::none_of(items.Slow.begin(), items.Slow.end(), [&](const TopItem& s) { return s.Name == t.Name; }))
            << t.Name;
      }
      if (limit >= 0) {
        EXPECT_LE(items.Top.size(), static_cast<size_t>(limit));
        EXPECT_LE(items.Slow.size(), static_cast<size_t>(limit));
      }
      EXPECT_EQ(items.Top.empty(), top.empty());
      EXPECT_EQ(items.Margins, repo_.MarginByItem(ctx_, DB(), w.from, w.to, limit).value());
      EXPECT_EQ(items.Margins, MarginsBySeparateQuery(w.from, w.to, limit));
    }

    auto lines = books.BreakdownsByWindow(ctx_, DB(), w.from, w.to).value();
    EXPECT_EQ(lines.Departments, books.SalesByDepartment(ctx_, DB(), w.from, w.to).value());
    EXPECT_EQ(lines.ArticleGroups, books.SalesByArticleGroup(ctx_, DB(), w.from, w.to).value());
    EXPECT_EQ(lines.Articles, books.SalesByArticle(ctx_, DB(), w.from, w.to).value());
    EXPECT_EQ(lines.OrderTypes, books.SalesByOrderType(ctx_, DB(), w.from, w.to).value());
    EXPECT_EQ(lines.Operators, books.SalesByOperator(ctx_, DB(), w.from, w.to).value());
  }
  EXPECT_TRUE(saw_refund && saw_discount && saw_year_ago) << "the books hold what the comparison is about";
  auto wide = repo_.Headline(ctx_, DB(), windows[0].from, windows[0].to).value();
  EXPECT_EQ(wide.Sold.Count, 6) << "T1-T3, S1, S2 and the late S5; returns and voids count apart";
  EXPECT_EQ(wide.Discounts, 50 + 25 + 15) << "a return's and a voided sale's discounts are in no figure";
}

// The headline reads sales and returns in one row: each kind keeps its own
// figures whichever of them the window holds, a window takes a sale made at
// its first instant and leaves one made at its end, and a sale's creation
// time counts as the instant it names in any of the forms it may be stored in.
TEST_F(Trading, HeadlineKeepsSalesAndReturnsApartToTheWindowsEdges) {
  // A voucher sold alone (no revenue) stored with its offset, and a return
  // with a discount of its own stored without the T and the zone.
  InsertSaleParams gift = Sale("G1", "R7", "2026-03-04T14:00:00+04:00", 2000, 0);
  gift.VoucherIssueTotal = 2000;
  WriteSale(gift, {}, {Pay("G1", 1, "cash", 2000)});
  InsertSaleParams back = Sale("R2", "R8", "2026-03-04 11:00:00", 200, 20);
  back.SaleType = "return";
  WriteSale(back, {Line("R2", 1, "cake", "Cake", 1, 1000, 20, 180, 200)}, {Pay("R2", 1, "cash", 200)});
  Exec("INSERT INTO sale_discounts (id, sale_id, type, value, amount) VALUES ('d3', 'R2', 'amount', 30, 30)");
  struct Case {
    const char* name;
    const char *from, *to;
    PeriodTotals sold;
    int64_t tax, discounts, voucher_only;
    RefundTotals refunds;
  } cases[] = {
      {"a return alone", "2026-03-03T08:30:00Z", "2026-03-03T12:00:00Z", {0, 0}, 0, 0, 0, {300, 1, 50}},
      {"from a sale's own instant to the next one's", "2026-03-01T23:30:00Z", "2026-03-02T04:30:00Z", {1000, 1}, 100,
       0, 0, {0, 0, 0}},
      {"a discounted sale and a return, to a second after the return", "2026-03-03T08:00:00Z",
       "2026-03-03T09:00:01Z", {500, 1}, 80, 50, 0, {300, 1, 50}},
      {"a voucher sold alone and a discounted return, stored in other forms", "2026-03-04T10:00:00Z",
       "2026-03-04T11:00:01Z", {0, 1}, 0, 0, 1, {200, 1, 20}},
      {"ending at the instant the voucher was sold", "2026-03-04T00:00:00Z", "2026-03-04T10:00:00Z", {0, 0}, 0, 0, 0,
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = repo_.Headline(ctx_, DB(), At(c.from), At(c.to));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->Sold, c.sold);
    EXPECT_EQ(head->SoldTax, c.tax);
    EXPECT_EQ(head->Discounts, c.discounts);
    EXPECT_EQ(head->SoldVoucherOnly, c.voucher_only);
    EXPECT_EQ(head->Refunds, c.refunds);
  }
}

// V1 (9.99 with 0.70 off, sold at 06:00 UTC) was voided at 07:00: a window
// that ends between the two keeps it as its report counted it, the window
// holding the void takes it off the net as a refund, and one holding both
// counts neither.
TEST_F(Trading, AVoidAfterItsWindowStaysThereAndComesOffTheWindowOfTheVoid) {
  struct Case {
    const char* name;
    const char *from, *to;
    PeriodTotals sold;
    int64_t discounts;
    RefundTotals voided_earlier;
  } cases[] = {
      {"the sale's window, closed before the void", "2026-03-02T05:00:00Z", "2026-03-02T06:30:00Z", {999, 1}, 70,
       {}},
      {"the void's window", "2026-03-02T06:30:00Z", "2026-03-02T08:00:00Z", {}, 0, {999, 1, 0}},
      {"a window holding both", "2026-03-02T05:00:00Z", "2026-03-02T08:00:00Z", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = repo_.Headline(ctx_, DB(), At(c.from), At(c.to));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->Sold, c.sold);
    EXPECT_EQ(head->Discounts, c.discounts);
    EXPECT_EQ(head->VoidedEarlier, c.voided_earlier);
    auto days = repo_.SalesByDay(ctx_, DB(), At(c.from), At(c.to), 0, 0);
    ASSERT_TRUE(days) << days.error();
    int64_t by_day = 0;
    for (const auto& d : *days) by_day += d.Total;
    EXPECT_EQ(by_day, c.sold.Total) << "the days the trend draws";
    EXPECT_EQ(repo_.PeriodComparison(ctx_, DB(), At(c.from), At(c.to)).value().first, c.sold);
  }
}

TEST_F(Trading, DayTotalWhereTheUTCDateIsAlreadyTomorrow) {
  ScopedTZ ny("America/New_York");
  // 22:30 in New York on 10 March is 02:30 UTC on the 11th.
  WriteSale(Sale("N1", "R9", "2026-03-11T02:30:00Z", 250, 0), {}, {});
  WriteSale(Sale("N2", "R10", "2026-03-11T05:30:00Z", 999, 0), {}, {});  // 01:30 on the 11th
  EXPECT_EQ(repo_.DayTotal(ctx_, DB(), 0, At("2026-03-11T03:00:00Z")).value(), (PeriodTotals{250, 1}));
}

class Forecast : public reports::reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    Exec(
        "INSERT INTO items (id, name, base_price, category_id) VALUES ('a', 'Apples', 100, 'cat-coffee'), "
        "('b', 'Beans', 100, 'cat-food'), ('c', 'Candles', 100, NULL), ('o', 'Oil', 100, NULL)");
    Exec("INSERT INTO items (id, name, base_price, is_active) VALUES ('d', 'Dead', 100, 0)");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('cv', 'c', 'Tall', 100)");
  }
  void SoldDaysAgo(int days, const std::string& item, double qty, bool variant = false) {
    std::string id = fmt::format("S{}", ++n_);
    SaleLineRow l = Line(id, 1, variant ? "" : item, item, qty, 0, 0, 100, 100);
    if (variant) l.VariantID = item;
    WriteSale(Sale(id, "R" + id, FormatRFC3339UTC(now_ - std::chrono::hours(24 * days)), 100, 0), {l}, {});
  }
  void Forget() { Exec("DELETE FROM sales"); }

  const Time now_ = At("2026-03-14T12:00:00Z");
  clock::ScopedPin pin_{now_};
  int n_ = 0;
  AnalyticsRepo repo_;
};

TEST_F(Forecast, HistoryDecidesTheYearsAndTheHorizonIsBounded) {
  auto none = repo_.SeasonalForecast(ctx_, DB(), 28, 10);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->Items.empty() && none->Categories.empty()) << "no completed sale at all";

  struct Case {
    int days_ago;
    int horizon;
    size_t items;
  } cases[] = {
      {340, 28, 1},                // one year: the windows 365 and 354 days back
      {300, 28, 0},                // too young for a year
      {200, 28, 0},  {200, 0, 0},  // 0 is 28
      {200, 500, 1},               // 500 is 180: 185 days of history make a year
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} days, horizon {}", c.days_ago, c.horizon));
    Forget();
    SoldDaysAgo(c.days_ago, "a", 5);
    auto got = repo_.SeasonalForecast(ctx_, DB(), c.horizon, 10);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->Items.size(), c.items);
    if (c.items) {
      EXPECT_EQ(got->Items[0], (SeasonalItem{"Apples", "Coffee", 5.0, 1, false, 0, 5}))
          << "sold inside both the solar and the lunar window: a tie is solar";
    }
  }
}

TEST_F(Forecast, TwoYearsOfHistory) {
  // Two years: solar windows [365, 337) and [730, 702) days back, lunar
  // [354, 326) and [709, 681).
  SoldDaysAgo(710, "o", 1);   // year 2 solar only: the oldest sale
  SoldDaysAgo(360, "a", 10);  // year 1 solar
  SoldDaysAgo(330, "a", 14);  // year 1 lunar
  SoldDaysAgo(725, "b", 8);   // year 2 solar
  SoldDaysAgo(690, "b", 6);   // year 2 lunar
  SoldDaysAgo(360, "cv", 3, true);
  SoldDaysAgo(360, "d", 40);    // retired item
  SoldDaysAgo(100, "a", 1000);  // in no window
  Exec(
      "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'b', 'loc_main', 3), "
      "('i2', 'b', 'loc_back', 0.25)");
  Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('i3', 'cv', 'loc_main', 1)");

  auto got = repo_.SeasonalForecast(ctx_, DB(), 28, 0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Items, (std::vector<SeasonalItem>{
                            {"Apples", "Coffee", 14.0, 1, true, 0, 14},
                            // (0 + max(8, 6)) / 2; 3.25 on hand shows as 3.3.
                            {"Beans", "Food", 4.0, 2, false, 3.3, 1},
                            {"Candles", "", 3.0, 1, false, 1, 2},  // the variant's sales and stock
                            {"Oil", "", 0.5, 2, false, 0, 1},
                        }));
  EXPECT_EQ(got->Categories,
            (std::vector<SeasonalCategory>{{"Coffee", 14.0, 0, 14}, {"Food", 4.0, 3.3, 1}, {"", 3.5, 1, 3}}));

  auto top = repo_.SeasonalForecast(ctx_, DB(), 28, 2);
  ASSERT_TRUE(top) << top.error();
  ASSERT_EQ(top->Items.size(), 2u);
  EXPECT_EQ(top->Items[1].Name, "Beans");
  EXPECT_EQ(top->Categories, got->Categories) << "the totals cover every item, not only those listed";
}

}  // namespace
}  // namespace cv::analytics
