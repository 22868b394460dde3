// The figures by dimension over the fixture day, in day mode, in instant mode
// and over the creation window, plus the edge cases of the dimension rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/money/apportion.h"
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

TEST_F(SalesFiguresTest, DayModeCountsTheDaysSalesItsCloseCounted) {
  // The return and the other till's sale of the 13th are in none of these.
  // The cake of S4 (500, net 476, no cashier) was voided on the 15th: the
  // 14th still holds it, as its close did, and the 15th takes it off.
  auto d = repo_.DepartmentsForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (std::vector<DeptSales>{{"Drinks", 3, 900}, {"Food", 2, 900}}));

  auto g = repo_.ArticleGroupsForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<ArticleGroupSales>{{"Coffee", 3, M(750), M(900)}, {"Food", 2, M(857), M(900)}}));

  auto a = repo_.ArticleSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<ArticleSales>{{"Cake", 2, M(857), M(900)}, {"Flat White", 3, M(750), M(900)}}));

  auto o = repo_.OrderTypeSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (std::vector<OrderTypeSales>{{"", 4, M(1357), M(1500)}, {"takeaway", 1, M(250), M(300)}}));

  // bob has no display name: his user name shows.
  auto ops = repo_.OperatorSalesForDay(ctx_, DB(), kDay);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<OperatorSales>{{"u-anna", "Anna", 1, M(881), M(1000)},
                                              {"", "", 1, M(476), M(500)},
                                              {"u-bob", "bob", 1, M(250), M(300)}}));
  // The day of the void sold nothing: no breakdown takes a void off.
  EXPECT_TRUE(repo_.DepartmentsForDay(ctx_, DB(), "2026-03-15").value().empty());
}

TEST_F(SalesFiguresTest, InstantModeCountsByArrival) {
  // The Bar till's sale made on the 13th arrived on the 14th; it has no
  // cashier, nor has S4, voided after the window.
  auto d = repo_.DepartmentsForInstantWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<DeptSales>{{"Food", 3, 1300}, {"Drinks", 4, 1200}}));
  auto ops = repo_.OperatorSalesForInstantWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<OperatorSales>{{"", "", 2, M(1059), M(1200)},
                                              {"u-anna", "Anna", 1, M(881), M(1000)},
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
  EXPECT_EQ(*t, (std::vector<TillSales>{{"", "", 3, 1800}}));
  // A till no longer on the roster is named as the books recorded it, not by its id.
  const std::pair<const char*, std::vector<std::string>> known[] = {
      {"on the roster", {}},
      {"revoked", {"INSERT INTO retired_tills (id, name, retired_at, why) SELECT id, name, '2026-03-14T20:00:00Z', "
                   "'revoked' FROM tills WHERE id = 'till-b'",
                   "DELETE FROM tills WHERE id = 'till-b'"}},
      {"known to the audit trail alone",
       {"INSERT INTO audit_log (actor_id, entity_type, entity_id, action, data_json, created_at) VALUES ('u-anna', "
        "'till', 'till-b', 'till_revoked', '{\"name\":\"Bar till\"}', '2026-03-14T20:00:00Z')",
        "DELETE FROM retired_tills"}},
  };
  for (const auto& [how, change] : known) {
    SCOPED_TRACE(how);
    for (const auto& sql : change) Exec(sql);
    auto t2 = repo_.SalesByTill(ctx_, DB(), At("2026-03-13T00:00:00+04:00"), to_);
    ASSERT_TRUE(t2);
    EXPECT_EQ(*t2, (std::vector<TillSales>{{"", "", 3, 1800}, {"till-b", "Bar till", 1, 700}}));
  }
  auto d = repo_.SalesByDepartment(ctx_, DB(), Time{}, to_);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<DeptSales>{{"Food", 3, 1300}, {"Drinks", 4, 1200}}));
  // Over the day of the void too, S4 counts nowhere.
  auto both = repo_.SalesByDepartment(ctx_, DB(), Time{}, At("2026-03-16T00:00:00+04:00"));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<DeptSales>{{"Drinks", 4, 1200}, {"Food", 2, 800}}));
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
  WriteSale(Sale("V", "R-1", "2026-03-14T06:00:00Z", 800, 50),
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
  auto one = lineBreakdowns(ctx_, DB(), daySales(kDay, kDay).counted);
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


// A sale's basket discount, its charges and the vouchers it sold are in no
// line; each line counts its share of what the sale took, so every dimension
// adds up exactly to the sales figure of its window, whichever read makes it.
class TakingsSplitTest : public reportstest::ReportsTest {};

TEST_F(TakingsSplitTest, EveryDimensionAddsUpToTheSalesFigure) {
  struct SaleCase {
    int64_t total, tax, voucher_issue = 0, charge = 0;
    std::vector<SaleLineRow> lines;
  };
  struct Case {
    const char* name;
    std::vector<SaleCase> sales;
    // The departments as split, where the case pins them: {name, revenue}.
    std::vector<std::pair<std::string, int64_t>> depts;
  };
  auto L = [](int64_t no, std::string item, double qty, int64_t tax, int64_t after, std::string type = "") {
    std::string name = item == "cake" ? "Cake" : "Flat White";
    return Line("", no, std::move(item), std::move(name), qty, 2000, tax, after - tax, after, std::move(type));
  };
  const Case cases[] = {
      // 850 of goods, 30 off: 820 over 600 and 250 is 578.82 and 241.18.
      {"amount off over two groups", {{820, 107, 0, 0, {L(1, "coffee", 2, 100, 600), L(2, "cake", 1, 12, 250)}}},
       {{"Drinks", 579}, {"Food", 241}}},
      // Three sales whose thirds each leave a penny over.
      {"pennies over three sales",
       {{100, 0, 0, 0, {L(1, "coffee", 1, 0, 34), L(2, "cake", 1, 0, 34), L(3, "coffee", 1, 0, 34, "takeaway")}},
        {200, 0, 0, 0, {L(1, "cake", 1, 0, 70), L(2, "coffee", 1, 0, 70), L(3, "cake", 1, 0, 70)}},
        {997, 33, 0, 0, {L(1, "coffee", 0.5, 11, 333), L(2, "coffee", 1, 11, 333, "takeaway"), L(3, "cake", 1, 11, 334)}}},
       {}},
      // 10 % off, a 50 service charge and a 2500 voucher sold alongside.
      {"percent off, a charge and a voucher",
       {{3110 + 2500, 203, 2500, 50, {L(1, "coffee", 3, 150, 900), L(2, "cake", 5, 67, 2500)}}},
       {}},
      {"a free basket", {{0, 0, 0, 0, {L(1, "coffee", 1, 50, 300), L(2, "cake", 1, 19, 400)}}}, {{"Drinks", 0}, {"Food", 0}}},
      // Lines that add up to what the sale took, its tax worked out on the
      // total: the lines' taxes (84 + 84) are a penny over the sale's.
      {"tax of the whole basket", {{1000, 167, 0, 0, {L(1, "coffee", 1, 84, 500), L(2, "cake", 1, 84, 500)}}},
       {{"Drinks", 500}, {"Food", 500}}},
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string date = fmt::format("2026-04-{:02d}", day);
    int64_t takings = 0, tax = 0;
    int n = 0;
    for (const auto& sc : c.sales) {
      const std::string id = fmt::format("D{}-{}", day, ++n);
      InsertSaleParams s = Sale(id, "R-" + id, date + "T06:00:00Z", sc.total, sc.tax);
      s.VoucherIssueTotal = sc.voucher_issue;
      s.ServiceCharge = sc.charge;
      std::vector<SaleLineRow> lines = sc.lines;
      for (auto& l : lines) {
        l.SaleID = id;
        l.ID = id + "-l" + std::to_string(l.LineNo);
      }
      WriteSale(s, lines, {Pay(id, 1, "cash", sc.total)});
      takings += sc.total - sc.voucher_issue;
      tax += sc.tax;
    }
    auto sums = [](const auto& rows) {
      std::pair<int64_t, int64_t> out;
      for (const auto& r : rows) {
        out.first += r.Net.Minor();
        out.second += r.Gross.Minor();
      }
      return out;
    };
    const std::pair<int64_t, int64_t> want{takings - tax, takings};
    auto revenue = [](const std::vector<DeptSales>& d) {
      int64_t sum = 0;
      for (const auto& r : d) sum += r.Revenue;
      return sum;
    };

    // The Z paper's day read and its close's one pass with the tax bands.
    auto z = repo_.EndOfDay(ctx_, DB(), date);
    ASSERT_TRUE(z) << z.error();
    EXPECT_EQ(z->Gross, takings);
    const Time from = At(date + "T00:00:00+04:00");
    const Time to = At(fmt::format("2026-04-{:02d}T00:00:00+04:00", day + 1));
    auto close = repo_.EODWindowInstant(ctx_, DB(), from, to);
    ASSERT_TRUE(close) << close.error();
    for (const EODReport* r : {&*z, &close->Report}) {
      EXPECT_EQ(revenue(r->Departments), takings);
      EXPECT_EQ(sums(r->ArticleGroups), want);
      EXPECT_EQ(sums(r->Articles), want);
      EXPECT_EQ(sums(r->OrderTypes), want);
      EXPECT_EQ(sums(r->Operators), want);
    }
    // The reports page's reads of the creation window.
    auto depts = repo_.SalesByDepartment(ctx_, DB(), from, to);
    ASSERT_TRUE(depts) << depts.error();
    EXPECT_EQ(revenue(*depts), takings);
    EXPECT_EQ(*depts, close->Report.Departments);
    EXPECT_EQ(sums(repo_.SalesByArticleGroup(ctx_, DB(), from, to).value()), want);
    EXPECT_EQ(sums(repo_.SalesByArticle(ctx_, DB(), from, to).value()), want);
    EXPECT_EQ(sums(repo_.SalesByOrderType(ctx_, DB(), from, to).value()), want);
    for (const auto& [name, want_revenue] : c.depts) {
      auto it = std::find_if(depts->begin(), depts->end(), [&](const DeptSales& d) { return d.Department == name; });
      ASSERT_NE(it, depts->end()) << name;
      EXPECT_EQ(it->Revenue, want_revenue) << name;
    }
    ++day;
  }
}


// Every sale split by largest remainder, line by line, as the figures were
// read before a sale whose lines add up to what it took and to its tax was
// taken as it stands: the articles of the creation window must not move by a
// minor unit. The fixture day (a refund, a void, a late entry from another
// till, two tax rates) with a voucher sold, a basket discount and a tax of
// the whole basket added.
TEST_F(TakingsSplitTest, ArticlesEqualEverySaleSplitLineByLine) {
  FixtureDay();
  InsertSaleParams voucher = Sale("V1", "R-V1", "2026-03-14T09:00:00Z", 2300, 50);
  voucher.VoucherIssueTotal = 2000;
  WriteSale(voucher, {Line("V1", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300)}, {Pay("V1", 1, "card", 2300)});
  WriteSale(Sale("D1", "R-D1", "2026-03-14T09:10:00Z", 820, 107),
            {Line("D1", 1, "coffee", "Flat White", 2, 2000, 100, 500, 600), Line("D1", 2, "cake", "Cake", 1.5, 500, 12, 238, 250)},
            {Pay("D1", 1, "cash", 820)});
  InsertSaleParams till2 = Sale("W1", "R-W1", "2026-03-14T09:20:00Z", 1000, 167);
  till2.RegisterID = "reg-2";
  WriteSale(till2, {Line("W1", 1, "coffee", "Flat White", 1, 2000, 84, 416, 500, "takeaway"),
                    Line("W1", 2, "cake", "Cake", 1, 2000, 84, 416, 500)},
            {Pay("W1", 1, "card", 1000)});
  const Time from = At("2026-03-13T00:00:00+04:00"), to = At("2026-03-16T00:00:00+04:00");

  // The window's completed sales, each split over its lines.
  struct SaleRow {
    int64_t takings, tax;
    std::vector<std::tuple<std::string, double, int64_t, int64_t>> lines;  // name, qty, after, tax
  };
  std::map<std::string, SaleRow> sales;
  std::vector<std::string> order;
  auto rows = DB().Query(ctx_,
                         "SELECT s.id, s.total - s.voucher_issue_total, s.tax_total, l.name_snapshot, l.quantity, "
                         "l.total_after_tax, l.tax_amount FROM sales s JOIN sale_lines l ON l.sale_id = s.id "
                         "WHERE s.status = 'completed' AND s.sale_type = 'sale' AND datetime(s.created_at) >= "
                         "datetime(?) AND datetime(s.created_at) < datetime(?) "
                         "ORDER BY datetime(s.created_at), s.rowid, l.line_no",
                         FormatRFC3339UTC(from), FormatRFC3339UTC(to));
  ASSERT_TRUE(rows) << rows.error();
  while (rows->Next()) {
    std::string id, name;
    int64_t takings = 0, tax = 0, after = 0, line_tax = 0;
    double qty = 0;
    ASSERT_TRUE(rows->Scan(id, takings, tax, name, qty, after, line_tax));
    if (!sales.count(id)) order.push_back(id);
    SaleRow& r = sales[id];
    r.takings = takings;
    r.tax = tax;
    r.lines.emplace_back(name, qty, after, line_tax);
  }
  std::map<std::string, ArticleSales> want;
  for (const auto& id : order) {
    const SaleRow& r = sales[id];
    std::vector<int64_t> gross_w, tax_w;
    for (const auto& [name, qty, after, tax] : r.lines) {
      gross_w.push_back(after);
      tax_w.push_back(tax);
    }
    const bool line_tax = std::any_of(tax_w.begin(), tax_w.end(), [](int64_t t) { return t != 0; });
    const auto gross = money::Apportion(r.takings, gross_w);
    const auto taxes = money::Apportion(r.tax, line_tax ? tax_w : gross);
    for (size_t i = 0; i < r.lines.size(); ++i) {
      ArticleSales& a = want[std::get<0>(r.lines[i])];
      a.Name = std::get<0>(r.lines[i]);
      a.Qty += std::get<1>(r.lines[i]);
      a.Gross = a.Gross.Add(M(gross[i]));
      a.Net = a.Net.Add(M(gross[i] - taxes[i]));
    }
  }
  auto got = repo_.SalesByArticle(ctx_, DB(), from, to);
  ASSERT_TRUE(got) << got.error();
  std::map<std::string, ArticleSales> by_name;
  for (const auto& a : *got) by_name[a.Name] = a;
  EXPECT_EQ(by_name, want);
  EXPECT_EQ(sales.size(), 6u) << "S1, S2, the late S5, the voucher's, the discounted and the other till's sale";
}

}  // namespace
}  // namespace cv::reports
