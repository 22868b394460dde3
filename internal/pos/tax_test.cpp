#include "internal/pos/tax.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/pos/charges.h"
#include "internal/pos/eod_tax_bands.h"
#include "tests/support/money.h"

namespace cv::pos {

void PrintTo(const VATBand& b, std::ostream* os) {
  *os << "{" << b.RateBP << ": net " << b.Net << ", tax " << b.Tax << ", gross " << b.Gross << "}";
}

namespace {

using testsupport::M;

TEST(TaxArithmetic, TaxOfAnAmount) {
  struct Case {
    int64_t amount, rate;
    bool inclusive;
    int64_t tax, total;
  } cases[] = {
      {1200, 2000, true, 200, 1200},   {999, 2000, true, 166, 999},     {1000, 2000, false, 200, 1200},
      {10, 500, false, 1, 11},         {-1200, 2000, true, -201, -1200}, {-1000, 2000, false, -199, -1199},
      {1000, 0, false, 0, 1000},       {1000, -500, true, 0, 1000},     {0, 2000, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ComputeTaxBasisPoints(M(c.amount), c.rate, c.inclusive);
    EXPECT_EQ(t.Tax.Minor(), c.tax) << c.amount << " at " << c.rate << (c.inclusive ? " inclusive" : " exclusive");
    EXPECT_EQ(t.Total.Minor(), c.total) << c.amount << " at " << c.rate;
  }
  // Amounts far beyond any sale still come out right, not wrapped.
  const int64_t big = std::numeric_limits<int64_t>::max() / 4;
  EXPECT_EQ(ComputeTaxBasisPoints(M(big), 2000, false).Tax.Minor(), big / 5 + (big % 5 >= 3 ? 1 : 0));
  EXPECT_GT(ComputeTaxBasisPoints(M(big), 2000, true).Tax.Minor(), 0);
}

TEST(TaxArithmetic, LineDiscountBound) {
  EXPECT_FALSE(LineDiscountExceeds(M(33), M(17), 0.5)) << "equal to the rounded gross (16.5 -> 17)";
  EXPECT_TRUE(LineDiscountExceeds(M(33), M(18), 0.5));
  EXPECT_TRUE(LineDiscountExceeds(M(33), M(-1), 1));
  EXPECT_FALSE(LineDiscountExceeds(M(33), M(0), 1));
}

TEST(TaxArithmetic, ChargeTaxFollowsTheNetOfEachRate) {
  const ChargeTaxLine lines[] = {{2000, M(600)}, {500, M(400)}};
  EXPECT_EQ(ApportionServiceChargeTax(M(1000), lines, false, 0),
            (std::vector<ServiceChargeTaxBand>{{500, M(400), M(20)}, {2000, M(600), M(120)}}));
  // Inclusive lines weigh by their net: 1200 at 20 % counts 1000, 1050 at 5 % counts 1000.
  const ChargeTaxLine incl[] = {{2000, M(1200)}, {500, M(1050)}};
  EXPECT_EQ(ApportionServiceChargeTax(M(101), incl, true, 0),
            (std::vector<ServiceChargeTaxBand>{{500, M(50), M(2)}, {2000, M(51), M(8)}}));
  EXPECT_EQ(ApportionServiceChargeTax(M(1000), lines, false, 1000),
            (std::vector<ServiceChargeTaxBand>{{1000, M(1000), M(100)}}))
      << "a tax basis taxes the whole charge at one rate";
  EXPECT_TRUE(ApportionServiceChargeTax(M(0), lines, false, 0).empty());
  EXPECT_TRUE(ApportionServiceChargeTax(M(1000), {}, false, 0).empty());

  const ChargeInput charges[] = {{.Key = "service_charge", .Amount = M(1000)}, {.Key = "delivery", .Amount = M(500)}};
  EXPECT_EQ(ChargesTax(charges, lines, false).Minor(), 20 + 120 + 10 + 60);
}

TEST(TaxArithmetic, SaleDiscountSplit) {
  const int64_t weights[] = {1, 2};
  EXPECT_EQ(splitSaleDiscount(100, weights, weights), (std::vector<int64_t>{1, 99}))
      << "each rate takes its cap; the rest goes to the highest rate beyond it";
  const int64_t w3[] = {300, 0, 700};
  const int64_t c3[] = {300, 0, 700};
  EXPECT_EQ(splitSaleDiscount(101, w3, c3), (std::vector<int64_t>{30, 0, 71})) << "rounding left-overs go high";
  const int64_t none[] = {0, -5};
  EXPECT_EQ(splitSaleDiscount(100, none, none), (std::vector<int64_t>{0, 0}));
}

// A band's tax after a sale discount is the tax of what its goods now cost,
// rounded as the tax of any amount is; the earlier rule, the net truncated,
// stays only to read again the sales it priced.
TEST(TaxArithmetic, ABandsTaxAfterASaleDiscount) {
  struct Case {
    std::string name;
    std::vector<VATLine> lines;
    int64_t discount;
    bool inclusive;
    std::vector<VATBand> nearest, truncated;
  };
  const std::vector<Case> cases = {
      // 3.10 less 0.20 = 2.90: x 20/120 = 0.483, so 0.48; 2.90 x 100/120 =
      // 2.4166 truncated to 2.41 left 0.49.
      {"a flat white with 0.20 off", {{2000, 310, 52, false}}, 20, true, {{2000, 242, 48, 290}}, {{2000, 241, 49, 290}}},
      // 4.71 x 20/120 = 0.785: its net 3.925 rounds to 3.93, tax 0.78.
      {"a half unit of net rounds as any amount's", {{2000, 550, 92, false}}, 79, true, {{2000, 393, 78, 471}},
       {{2000, 392, 79, 471}}},
      {"with tax on top the discount leaves the tax", {{2000, 1200, 200, false}}, 100, false, {{2000, 900, 200, 1100}},
       {{2000, 900, 200, 1100}}},
      {"a discount beyond the goods leaves the band at nothing", {{2000, 300, 50, false}}, 500, true,
       {{2000, 0, 0, 0}}, {{2000, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VATBandsForSale(c.lines, c.discount, c.inclusive, {}), c.nearest) << c.name;
    EXPECT_EQ(VATBandsForSale(c.lines, c.discount, c.inclusive, {}, DiscountedTax::kTruncatedNet), c.truncated)
        << c.name;
  }
}

TEST(TaxArithmetic, BandsOfASale) {
  // Vouchers alone take a sale discount as if they were goods.
  const VATLine vouchers[] = {SinglePurposeVoucherVATLine(2000, 1200, true)};
  EXPECT_EQ(VATBandsForSale(vouchers, 120, true, {}), (std::vector<VATBand>{{2000, 900, 180, 1080}}));

  // Exclusive prices: the discount, shared by gross, lowers net and gross
  // and never the tax.
  const VATLine goods[] = {{2000, 1200, 200, false}, {500, 1050, 50, false}};
  EXPECT_EQ(VATBandsForSale(goods, 225, false, {}),
            (std::vector<VATBand>{{500, 895, 50, 945}, {2000, 880, 200, 1080}}));

  // A charge on a sale without lines: no tax unless it names its own rate,
  // which then makes a band of its own.
  const ChargeInput spread[] = {{.Key = "service_charge", .Amount = M(100)}};
  EXPECT_TRUE(VATBandsForSale({}, 0, false, spread).empty());
  const ChargeInput own_rate[] = {{.Key = "service_charge", .Amount = M(100), .TaxBasisBP = 2000}};
  EXPECT_EQ(VATBandsForSale({}, 0, false, own_rate), (std::vector<VATBand>{{2000, 100, 20, 120}}));

  // A nonsense rate from a damaged row must neither divide by zero nor make tax.
  const VATLine odd[] = {{-10000, 500, 0, false}};
  EXPECT_EQ(VATBandsForSale(odd, 100, true, {}), (std::vector<VATBand>{{-10000, 400, 0, 400}}));
}

TEST(Charges, ServiceChargeAndPolicyCharges) {
  ChargePolicy policy;
  policy.ServiceChargePermitted = false;
  policy.Charges = {{.Key = "bag", .Label = "Bag levy", .DefaultRateBP = 1000, .TaxBasisBP = 2000,
                     .Base = "net_lines_plus_prior_charges"}};
  EXPECT_EQ(BuildCharges(M(5000), 1250, false, true, policy),
            (std::vector<ChargeInput>{
                {.Key = "bag", .Label = "Bag levy", .Amount = M(500), .TaxBasisBP = 2000, .Base = "net_lines"}}));

  policy.ServiceChargePermitted = true;
  policy.ServiceChargeDefaultRateBP = 9000;  // never used: the shop's rate is
  policy.ServiceChargeTaxBasisBP = 2000;
  auto both = BuildCharges(M(5000), 1250, false, true, policy);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], (ChargeInput{.Key = "service_charge", .Amount = M(625), .TaxBasisBP = 2000, .Base = "net_lines"}));
  EXPECT_EQ(both[1].Key, "bag");

  EXPECT_EQ(BuildCharges(M(5000), 1250, false, false, {}),
            (std::vector<ChargeInput>{{.Key = "service_charge", .Amount = M(625), .Base = "net_lines"}}))
      << "without a policy the service charge has no tax basis";
  EXPECT_TRUE(BuildCharges(M(5000), 1250, true, true, policy).empty());
  EXPECT_TRUE(BuildCharges(M(-5000), 1250, false, false, {}).empty()) << "nothing on goods discounted below 0";
}

TEST(DayTaxBands, SalesAndReturnsSum) {
  sales::EODTaxBandSale sale{.ID = "s1",
                             .SaleType = "sale",
                             .Subtotal = 2400,
                             .DiscountTotal = 0,
                             .TaxTotal = 400,
                             .Total = 2400,
                             .Lines = {{2000, 200, 1200}, {2000, 200, 1200}}};
  sales::EODTaxBandSale refund = sale;
  refund.ID = "r1";
  refund.SaleType = "return";
  const sales::EODTaxBandSale both[] = {sale, refund};
  EXPECT_EQ(EODTaxBandsFromSales(both), (std::vector<sales::TaxBand>{{2000, 0, 0, 0}}));
  EXPECT_TRUE(EODTaxBandsFromSales({}).empty());

  // Exclusive (total = subtotal + tax), with a service charge stored only in
  // the header and a single-purpose voucher issued.
  sales::EODTaxBandSale old{.ID = "s2",
                            .SaleType = "sale",
                            .Subtotal = 1000,
                            .TaxTotal = 300,
                            .Total = 1000 + 100 + 500 + 300,
                            .ServiceCharge = 100,
                            .ServiceChargeTaxBasisBP = 0,
                            .VoucherIssueTotal = 500,
                            .Lines = {{2000, 200, 1200}},
                            .SinglePurposeVoucherIssues = {{2000, 500}}};
  const sales::EODTaxBandSale one[] = {old};
  // Lines 1200 (tax 200) + voucher 500 exclusive (tax 100) + charge 100 (tax 20).
  EXPECT_EQ(EODTaxBandsFromSales(one), (std::vector<sales::TaxBand>{{2000, 1000 + 500 + 100, 320, 1200 + 600 + 120}}));
}

// Each sale counts the bands it was stored with; one stored before sales
// kept them is banded from its rows under the rounding that gives the tax it
// was stored with, so a day's bands are the sum of the sales' own tax.
TEST(DayTaxBands, EachSaleCountsItsOwnBands) {
  sales::EODTaxBandSale today{.ID = "new", .SaleType = "sale", .Subtotal = 310, .DiscountTotal = 20, .TaxTotal = 48,
                              .Total = 290, .Lines = {{2000, 52, 310}}};
  sales::EODTaxBandSale earlier = today;
  earlier.ID = "old";
  earlier.TaxTotal = 49;
  sales::EODTaxBandSale kept = today;
  kept.ID = "kept";
  kept.TaxTotal = 49;
  kept.StoredBands = {{2000, 241, 49, 290}};
  EXPECT_EQ(EODBandsForSale(today), (std::vector<VATBand>{{2000, 242, 48, 290}}));
  EXPECT_EQ(EODBandsForSale(earlier), (std::vector<VATBand>{{2000, 241, 49, 290}}))
      << "stored under the truncated net, read under it";
  EXPECT_EQ(EODBandsForSale(kept), (std::vector<VATBand>{{2000, 241, 49, 290}})) << "the stored bands, not its rows";
  const sales::EODTaxBandSale all[] = {today, earlier, kept};
  EXPECT_EQ(EODTaxBandsFromSales(all), (std::vector<sales::TaxBand>{{2000, 724, 146, 870}}));
}

// Summed one sale at a time, the bands are those of the whole list; only
// amounts that could reach the ends of 64 bits make the order count, and
// then the sums say so.
TEST(DayTaxBands, SummedAsTheSalesCome) {
  sales::EODTaxBandSale a{.ID = "a", .SaleType = "sale", .Subtotal = 1000, .TaxTotal = 200, .Total = 1200,
                          .Lines = {{2000, 200, 1200}}};
  sales::EODTaxBandSale b{.ID = "b", .SaleType = "sale", .Subtotal = 500, .TaxTotal = 50, .Total = 550,
                          .Lines = {{1000, 50, 550}}};
  sales::EODTaxBandSale r = a;
  r.ID = "r";
  r.SaleType = "return";
  const sales::EODTaxBandSale list[] = {a, b, r, b};
  EODTaxBandSums sums;
  for (const auto* s : {&b, &r, &a, &b}) sums.Add(*s);
  EXPECT_TRUE(sums.OrderFree());
  EXPECT_EQ(sums.Bands(), EODTaxBandsFromSales(list));
  EXPECT_EQ(sums.Bands(), (std::vector<sales::TaxBand>{{1000, 1000, 100, 1100}, {2000, 0, 0, 0}}));

  // A sale near the top and its return: the sums may have saturated on the
  // way, so they are not order-free.
  sales::EODTaxBandSale big{.ID = "big", .SaleType = "sale", .Subtotal = INT64_MAX / 2, .Total = INT64_MAX / 2,
                            .Lines = {{0, 0, INT64_MAX / 2}}};
  sales::EODTaxBandSale back = big;
  back.SaleType = "return";
  EODTaxBandSums near;
  near.Add(big);
  EXPECT_TRUE(near.OrderFree());
  near.Add(big);
  near.Add(back);
  EXPECT_FALSE(near.OrderFree());
}

}  // namespace
}  // namespace cv::pos
