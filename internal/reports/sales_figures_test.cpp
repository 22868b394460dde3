// The figures by dimension over the fixture day, in day mode, in instant mode
// and over the creation window, plus the edge cases of the dimension rules.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"
#include "internal/reports/reports_internal.h"

namespace cv::reports {
namespace {

using reportstest::At;
constexpr std::string_view kDay = "2026-03-14";

Money M(int64_t v) { return Money::FromMinor(v); }

class SalesFiguresTest : public reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    FixtureDay();
  }
  Time from_ = At("2026-03-14T00:00:00+04:00");
  Time to_ = At("2026-03-15T00:00:00+04:00");
};

TEST_F(SalesFiguresTest, DayModeCountsOnlyTheDaysCompletedSales) {
  // The return, the voided sale and the other till's sale of the 13th are in none of these.
  auto d = repo_.DepartmentsForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (std::vector<DeptSales>{{"Drinks", 3, 900}, {"Food", 1, 400}}));

  auto g = repo_.ArticleGroupsForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<ArticleGroupSales>{{"Coffee", 3, M(750), M(900)}, {"Food", 1, M(381), M(400)}}));

  auto a = repo_.ArticleSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<ArticleSales>{{"Flat White", 3, M(750), M(900)}, {"Cake", 1, M(381), M(400)}}));

  auto o = repo_.OrderTypeSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (std::vector<OrderTypeSales>{{"", 3, M(881), M(1000)}, {"takeaway", 1, M(250), M(300)}}));

  // bob has no display name: his user name shows.
  auto ops = repo_.OperatorSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<OperatorSales>{{"u-anna", "Anna", 1, M(881), M(1000)},
                                              {"u-bob", "bob", 1, M(250), M(300)}}));
}

TEST_F(SalesFiguresTest, InstantModeCountsByArrival) {
  // The Bar till's sale made on the 13th arrived on the 14th; it has no cashier.
  auto d = repo_.DepartmentsForInstantWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<DeptSales>{{"Drinks", 4, 1200}, {"Food", 2, 800}}));
  auto ops = repo_.OperatorSalesForInstantWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<OperatorSales>{{"u-anna", "Anna", 1, M(881), M(1000)},
                                              {"", "", 1, M(583), M(700)},
                                              {"u-bob", "bob", 1, M(250), M(300)}}));
  auto o = repo_.OrderTypeSalesForInstantWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->size(), 2u);
  auto none = repo_.ArticleSalesForInstantWindow(ctx_, DB(), Time{}, At("2026-03-13T00:00:00Z"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SalesFiguresTest, CreationWindowByTillAndDepartment) {
  // By creation time the Bar till's sale belongs to the 13th.
  auto t = repo_.SalesByTill(ctx_, DB(), from_, to_);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<TillSales>{{"", "", 2, 1300}}));
  auto t2 = repo_.SalesByTill(ctx_, DB(), At("2026-03-13T00:00:00+04:00"), to_);
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t2, (std::vector<TillSales>{{"", "", 2, 1300}, {"till-b", "Bar till", 1, 700}}));
  auto d = repo_.SalesByDepartment(ctx_, DB(), Time{}, to_);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<DeptSales>{{"Drinks", 4, 1200}, {"Food", 2, 800}}));
}

class DimensionRulesTest : public reportstest::ReportsTest {};

TEST_F(DimensionRulesTest, VariantsOrphansAndSharedNames) {
  // A second top-level "Drinks", a variant of an item in it, an item whose
  // category is gone from the tree, and a line whose item is unknown.
  Exec("INSERT INTO categories (id, name, parent_id) VALUES ('cat-drinks2', 'Drinks', NULL), "
       "('cat-loop-a', 'Loop A', 'cat-loop-b'), ('cat-loop-b', 'Loop B', 'cat-loop-a')");
  Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('tea', 'Tea', 200, 'cat-drinks2'), "
       "('odd', 'Odd', 100, 'cat-loop-a')");
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('tea-large', 'tea', 'Large', 300)");
  SaleLineRow variant = Line("V", 1, "", "Tea large", 1, 2000, 50, 250, 300);
  variant.VariantID = "tea-large";
  WriteSale(Sale("V", "R-1", "2026-03-14T06:00:00Z", 800, 0),
            {variant, Line("V", 2, "odd", "Odd", 1, 0, 0, 100, 100), Line("V", 3, "coffee", "Flat White", 1, 0, 0, 400, 400)},
            {});
  ExecUnchecked("UPDATE sale_lines SET item_id = 'gone' WHERE id = 'V-l3'");
  auto d = repo_.DepartmentsForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (std::vector<DeptSales>{{"", 2, 500}, {"Drinks", 1, 300}}));
  auto g = repo_.ArticleGroupsForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<ArticleGroupSales>{{"", 1, M(400), M(400)},
                                                {"Drinks", 1, M(250), M(300)},
                                                {"Loop A", 1, M(100), M(100)}}));
  // The summary's one-pass breakdowns agree with the five operations.
  auto one = lineBreakdowns(ctx_, DB(), dayWhere(kDay));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->Departments, *d);
  EXPECT_EQ(one->ArticleGroups, *g);
  EXPECT_EQ(one->Articles, repo_.ArticleSalesForDay(ctx_, DB(), kDay).value());
  EXPECT_EQ(one->OrderTypes, repo_.OrderTypeSalesForDay(ctx_, DB(), kDay).value());
  EXPECT_EQ(one->Operators, repo_.OperatorSalesForDay(ctx_, DB(), kDay).value());
  // A cashier id with no user shows by its id.
  ExecUnchecked("UPDATE sales SET cashier_id = 'u-gone' WHERE id = 'V'");
  auto ops = repo_.OperatorSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].DisplayName, "u-gone");
}

TEST_F(DimensionRulesTest, TakeawayOnlyDayHasOneRow) {
  WriteSale(Sale("T", "R-1", "2026-03-14T06:00:00Z", 300, 50),
            {Line("T", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300, "takeaway")}, {});
  auto o = repo_.OrderTypeSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (std::vector<OrderTypeSales>{{"takeaway", 1, M(250), M(300)}}));
}

}  // namespace
}  // namespace cv::reports
