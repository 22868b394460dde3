// The sales a set of tax bands is summed from, with their rows attached.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;
using sales::EODTaxBandLine;
using sales::EODTaxBandPayment;
using sales::EODTaxBandSale;
using sales::EODTaxBandVoucherIssue;

class TaxBandSalesTest : public reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    // A: a free line, a line with a total but no tax, cash with change and a
    // tip, two card payments; a charge; a single-purpose voucher without a
    // rate and a multi-purpose one.
    InsertSaleParams a = Sale("A", "R-1", "2026-03-14T06:00:00Z", 1500, 100);
    a.VoucherIssueTotal = 300;
    WriteSale(a,
              {Line("A", 1, "coffee", "Flat White", 1, 2000, 100, 500, 600),
               Line("A", 2, "cake", "Free cake", 1, 500, 0, 0, 0), Line("A", 3, "cake", "Cake", 1, 0, 0, 600, 600)},
              {Pay("A", 1, "cash", 1000, 150, 50), Pay("A", 2, "card", 300), Pay("A", 3, "card", 400)});
    sales::SaleCharge charge{.Key = "service", .Label = "Service", .Amount = 90, .TaxBasisBP = 2000, .Base = ""};
    ASSERT_TRUE(sales::SalesRepo().InsertSaleCharges(ctx_, DB(), "A", std::span(&charge, 1)));
    const sales::TaxBand bands[] = {{0, 600, 0, 600}, {2000, 590, 115, 705}};
    ASSERT_TRUE(sales::SalesRepo().InsertSaleTaxBands(ctx_, DB(), "A", bands));
    Exec("INSERT INTO vouchers (id, purpose, issue_vat_rate_bp) VALUES ('v-sp', 'single_purpose', NULL), "
         "('v-mp', 'multi_purpose', NULL)");
    Exec("INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES "
         "('t1', 'v-sp', 'A', 'issue', 200), ('t2', 'v-mp', 'A', 'issue', 100)");
    // B: created before the window, recorded in it; C: voided.
    WriteSale(Sale("B", "R-2", "2026-03-13T10:00:00Z", 300, 50),
              {Line("B", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300)}, {Pay("B", 1, "cash", 300)});
    Exec("UPDATE sales SET recorded_at = '2026-03-14T07:00:00Z' WHERE id = 'B'");
    WriteSale(Sale("C", "R-3", "2026-03-14T08:00:00Z", 300, 50),
              {Line("C", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300)}, {Pay("C", 1, "cash", 300)});
    Void("C", "2026-03-14T09:00:00Z");
  }
  Time from_ = At("2026-03-14T00:00:00+04:00");
  Time to_ = At("2026-03-15T00:00:00+04:00");
};

TEST_F(TaxBandSalesTest, RowsOfEachSaleAttached) {
  auto got = repo_.SalesForTaxBandsInstant(ctx_, DB(), from_, to_);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);  // B then A by creation; C voided is never returned
  EXPECT_EQ((*got)[0].ID, "B");
  const EODTaxBandSale& a = (*got)[1];
  EXPECT_EQ(a.ID, "A");
  EXPECT_EQ(a.VoucherIssueTotal, 300);
  EXPECT_EQ(a.Lines, (std::vector<EODTaxBandLine>{{2000, 100, 600}, {0, 0, 600}}));
  EXPECT_EQ(a.SinglePurposeVoucherIssues, (std::vector<EODTaxBandVoucherIssue>{{0, 200}}));
  ASSERT_EQ(a.Charges.size(), 1u);
  EXPECT_EQ(a.Charges[0].Base, "net_lines");
  EXPECT_EQ(a.Charges[0].Amount, 90);
  // Cash is amount less change less tip; two card payments are one row.
  EXPECT_EQ(a.Payments, (std::vector<EODTaxBandPayment>{{"card", 700}, {"cash", 800}}));
  EXPECT_EQ(a.StoredBands, (std::vector<sales::TaxBand>{{0, 600, 0, 600}, {2000, 590, 115, 705}}));
  EXPECT_TRUE((*got)[0].StoredBands.empty()) << "B was stored before sales kept their bands";
}

TEST_F(TaxBandSalesTest, SelectionsDiffer) {
  struct Case {
    std::string name;
    Result<std::vector<EODTaxBandSale>> got;
    std::vector<std::string> ids;
    bool payments;
  };
  Case cases[] = {
      {"day", repo_.SalesForTaxBands(ctx_, DB(), "2026-03-14", "2026-03-14"), {"A"}, true},
      {"two days", repo_.SalesForTaxBands(ctx_, DB(), "2026-03-13", "2026-03-14"), {"B", "A"}, true},
      // By creation time: the late-recorded sale is not in the window.
      {"tax window", repo_.SalesForTaxWindow(ctx_, DB(), from_, to_), {"A"}, false},
      {"nothing", repo_.SalesForTaxBandsInstant(ctx_, DB(), Time{}, At("2026-03-01T00:00:00Z")), {}, true},
      {"where", repo_.salesForTaxBandsWhere(ctx_, DB(), "s.id = ?", {db::Value("B")}), {"B"}, true},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error();
    std::vector<std::string> ids;
    for (const auto& s : *c.got) {
      ids.push_back(s.ID);
      EXPECT_EQ(s.Payments.empty(), !c.payments) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// The window walked one sale at a time gives the sales of the window's list,
// each with the same rows, whatever the order the two read them in.
TEST_F(TaxBandSalesTest, TheWindowOneSaleAtATimeIsTheWindowsList) {
  // D: a return at a second rate, created before A in the window; E: a sale
  // with only a free line; F: a sale without lines that issued a
  // single-purpose voucher at a rate; G: a charge on a sale with two lines
  // of two rates.
  InsertSaleParams d = Sale("D", "R-4", "2026-03-14T05:00:00Z", -220, -20);
  d.SaleType = "return";
  WriteSale(d, {Line("D", 1, "cake", "Cake", -1, 1000, -20, -200, -220)}, {});
  WriteSale(Sale("E", "R-5", "2026-03-14T07:30:00Z", 0, 0), {Line("E", 1, "cake", "Free cake", 1, 500, 0, 0, 0)},
            {});
  InsertSaleParams f = Sale("F", "R-6", "2026-03-14T08:30:00Z", 500, 0);
  f.VoucherIssueTotal = 500;
  WriteSale(f, {}, {Pay("F", 1, "cash", 500)});
  Exec("INSERT INTO vouchers (id, purpose, issue_vat_rate_bp) VALUES ('v-sp2', 'single_purpose', 2000)");
  Exec("INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES "
       "('t3', 'v-sp2', 'F', 'issue', 300), ('t4', 'v-sp2', 'F', 'issue', 200)");
  WriteSale(Sale("G", "R-7", "2026-03-14T10:00:00Z", 1430, 130),
            {Line("G", 1, "coffee", "Flat White", 2, 2000, 100, 500, 600),
             Line("G", 2, "cake", "Cake", 1, 1000, 30, 300, 330), Line("G", 3, "coffee", "Flat White", 1, 2000, 0, 500,
                                                                        500)},
            {Pay("G", 1, "card", 1430)});
  sales::SaleCharge charges[] = {{.Key = "delivery", .Label = "Delivery", .Amount = 40, .TaxBasisBP = 0, .Base = ""},
                                 {.Key = "service", .Label = "Service", .Amount = 60, .TaxBasisBP = 1000, .Base = ""}};
  ASSERT_TRUE(sales::SalesRepo().InsertSaleCharges(ctx_, DB(), "G", charges));

  auto list = repo_.SalesForTaxWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(list) << list.error();
  std::vector<EODTaxBandSale> walked;
  ASSERT_TRUE(repo_.EachSaleForTaxWindow(ctx_, DB(), from_, to_, [&](const EODTaxBandSale& s) {
    walked.push_back(s);
  }));
  auto byID = [](std::vector<EODTaxBandSale> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return v;
  };
  const auto want = byID(*list);
  const auto got = byID(walked);
  std::vector<std::string> ids;
  for (const auto& s : got) ids.push_back(s.ID);
  ASSERT_EQ(ids, (std::vector<std::string>{"A", "D", "E", "F", "G"}));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    SCOPED_TRACE(g.ID);
    EXPECT_EQ(g.ID, w.ID);
    EXPECT_EQ(g.SaleType, w.SaleType);
    EXPECT_EQ((std::array{g.Subtotal, g.DiscountTotal, g.TaxTotal, g.Total, g.ServiceCharge,
                          g.ServiceChargeTaxBasisBP, g.VoucherIssueTotal}),
              (std::array{w.Subtotal, w.DiscountTotal, w.TaxTotal, w.Total, w.ServiceCharge,
                          w.ServiceChargeTaxBasisBP, w.VoucherIssueTotal}));
    EXPECT_EQ(g.Lines, w.Lines);
    EXPECT_EQ(g.SinglePurposeVoucherIssues, w.SinglePurposeVoucherIssues);
    EXPECT_EQ(g.Charges, w.Charges);
    EXPECT_EQ(g.StoredBands, w.StoredBands);
    EXPECT_TRUE(g.Payments.empty());
  }
  // The rows that make the case: G's two charges in sequence, F's two
  // issues, A's stored bands.
  EXPECT_EQ(got[0].StoredBands.size(), 2u);
  EXPECT_EQ(got[4].Charges.size(), 2u);
  EXPECT_EQ(got[3].SinglePurposeVoucherIssues, (std::vector<EODTaxBandVoucherIssue>{{2000, 300}, {2000, 200}}));
  EXPECT_TRUE(got[2].Lines.empty());

  // Nothing in a window: no call.
  int calls = 0;
  ASSERT_TRUE(repo_.EachSaleForTaxWindow(ctx_, DB(), Time{}, At("2026-03-01T00:00:00Z"),
                                         [&](const EODTaxBandSale&) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace cv::reports
