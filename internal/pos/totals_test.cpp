/*
 * Checks basket pricing from the outside: shared worked cases go through ComputeTotals, and the
 * line discount check and the choice of a tax rate are tried directly. The worked cases compare
 * the totals, the tax bands and the line totals written back into the input.
 */
#include "internal/pos/totals.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/pos/pricing_cases_testing.h"

namespace cv::pos {
namespace {

using postest::FixedPolicy;
using postest::ItemRate;

// Worked figures of the shop's tax and rounding rules: what a basket of these
// lines shows (subtotal, sale discount as applied, charges, tax, to pay) and
// the bands its receipt lists.
TEST(BasketTotals, WorkedExamples) {
  for (const auto& c : postest::PricingCases()) {
    TotalsInput in;
    in.Cfg = {.TaxInclusive = c.inclusive,
              .TaxRateBasisPoints = c.default_rate,
              .ServiceChargeRateBasisPoints = c.service_rate,
              .ChargesForbidden = c.forbidden};
    for (size_t i = 0; i < c.lines.size(); ++i) in.Lines.push_back(postest::PricingLine(c.lines[i], i));
    in.DiscountType = c.discount_type;
    // The case's one discount number is read by its type: basis points for a percentage, minor
    // units for an amount.
    if (c.discount_type == "percent") {
      in.DiscountPercentBP = c.discount;
    } else {
      in.DiscountValue = Money::FromMinor(c.discount);
    }
    // Both askers stay null unless the case brings one, which leaves the lines' own or default
    // rates and the configured service charge in force.
    if (c.policy) in.ChargeAsker = std::make_shared<FixedPolicy>(*c.policy);
    if (c.plugin_rate) in.TaxAsker = std::make_shared<ItemRate>(c.plugin_rate->first, c.plugin_rate->second);

    const Totals t = ComputeTotals(in);
    EXPECT_EQ(t.Subtotal.Minor(), c.want.subtotal) << c.name;
    EXPECT_EQ(t.Discount.Minor(), c.want.discount) << c.name;
    EXPECT_EQ(t.ServiceCharge.Minor(), c.want.charges) << c.name;
    EXPECT_EQ(t.Tax.Minor(), c.want.tax) << c.name;
    EXPECT_EQ(t.Total.Minor(), c.want.total) << c.name;
    EXPECT_EQ(t.Bands, c.bands) << c.name;
    // Runs over the expected figures, not the lines, so a case may list line totals for its first
    // lines only or for none.
    for (size_t i = 0; i < c.line_totals.size(); ++i) {
      EXPECT_EQ(in.Lines[i].LineTotal.Minor(), c.line_totals[i]) << c.name << ": line " << i;
    }
  }
}

TEST(BasketTotals, LineDiscountRefusalNamesTheLimit) {
  BasketLine line;
  line.LineKey = "line-1";
  line.PriceCents = Money::FromMinor(250);
  line.Qty = 1;

  // The limit named is the gross at the quantity asked for, 250 x 1 = 250, even though the
  // discount is refused for being negative.
  auto negative = CheckLineDiscount(Money::FromMinor(-1), 1, line);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "line discount above line total 250 for line line-1");
  const auto* detail = As<LineDiscountTooLargeError>(negative.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->LineKey, "line-1");
  EXPECT_EQ(detail->Limit.Minor(), 250);

  // The quantity passed in counts, not the line's own Qty of 1: 250 x 2 = 500, so 500 just fits
  // and 501 is refused.
  EXPECT_TRUE(CheckLineDiscount(Money::FromMinor(500), 2, line)) << "equal to the gross at the new quantity";
  EXPECT_FALSE(CheckLineDiscount(Money::FromMinor(501), 2, line));
  EXPECT_TRUE(CheckLineDiscount(Money::FromMinor(-1), 0, line)) << "quantity 0 removes the line";
  line.GiftVoucher = GiftVoucherLine{.Code = "G1"};
  EXPECT_TRUE(CheckLineDiscount(Money::FromMinor(9999), 1, line)) << "voucher lines drop any discount instead";
}

TEST(BasketTotals, BrokenTaxPluginFallsBackButIsReported) {
  struct Broken final : TaxRateAsker {
    // Not answered but broken: the 0 given as rate is ignored, and only the broken mark is carried
    // into the result.
    TaxRateAnswer AskTaxRateBP(const BasketLine&, std::string_view) override { return {0, false, true}; }
  } broken;
  BasketLine coded;
  // The tax code makes this line's 0 a real zero rate. The plain line below has the same 0 without
  // a code and so takes the default, 2000.
  coded.TaxCodeID = "reduced";
  coded.TaxRateBP = 0;
  BasketLine plain;
  plain.TaxRateBP = 0;
  EXPECT_EQ(EffectiveRate(&broken, coded, 2000).RateBP, 0);
  EXPECT_TRUE(EffectiveRate(&broken, coded, 2000).Broken);
  EXPECT_EQ(EffectiveRate(&broken, plain, 2000).RateBP, 2000);
  EXPECT_FALSE(EffectiveRate(nullptr, plain, 2000).Broken);

  // Until plug-ins run, the installed askers answer as if there were none.
  const LineTaxRate none = EffectiveRate(NoPluginTaxRateAsker().get(), plain, 2000);
  EXPECT_EQ(none.RateBP, 2000);
  EXPECT_FALSE(none.Broken);
  EXPECT_FALSE(NoPluginChargePolicyAsker()->AskChargePolicy());
}

}  // namespace
}  // namespace cv::pos
