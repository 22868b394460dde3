#include "internal/pos/totals.h"

#include <gtest/gtest.h>

#include <optional>

namespace cv::pos {
namespace {

struct FixedPolicy final : ChargePolicyAsker {
  explicit FixedPolicy(ChargePolicy p) : policy(std::move(p)) {}
  std::optional<ChargePolicy> AskChargePolicy() override { return policy; }
  ChargePolicy policy;
};

// Answers one rate for one item, and nothing for the rest.
struct ItemRate final : TaxRateAsker {
  ItemRate(std::string item, int64_t rate) : item(std::move(item)), rate(rate) {}
  TaxRateAnswer AskTaxRateBP(const BasketLine& l, std::string_view) override {
    if (l.ItemID == item) return {rate, true, false};
    return {};
  }
  std::string item;
  int64_t rate;
};

struct LineSpec {
  int64_t price = 0;
  double qty = 1;
  int64_t rate = 0;
  std::string tax_code;
  int64_t discount = 0;
  std::string voucher;  // the purpose of a gift-voucher line
};

struct Want {
  int64_t subtotal, discount, charges, tax, total;
};

struct Case {
  std::string name;
  std::vector<LineSpec> lines;
  bool inclusive = false;
  int64_t default_rate = 0;
  std::string discount_type;  // "amount" or "percent"
  int64_t discount = 0;
  int64_t service_rate = 0;
  bool forbidden = false;
  std::optional<ChargePolicy> policy;
  std::optional<std::pair<std::string, int64_t>> plugin_rate;  // item id, rate
  Want want;
  std::vector<VATBand> bands;
  std::vector<int64_t> line_totals;  // checked when given
};

ChargePolicy deliveryOnly() {
  ChargePolicy p;
  p.ServiceChargePermitted = false;
  p.Charges = {{.Key = "delivery", .Label = "Delivery", .DefaultRateBP = 1000, .Base = "net_lines"}};
  return p;
}

// Worked figures of the shop's tax and rounding rules: what a basket of these
// lines shows (subtotal, sale discount as applied, charges, tax, to pay) and
// the bands its receipt lists.
TEST(BasketTotals, WorkedExamples) {
  const Case cases[] = {
      {.name = "a half minor unit rounds away from zero (33 x 0.5)",
       .lines = {{.price = 33, .qty = 0.5}},
       .want = {17, 0, 0, 0, 17},
       .bands = {{0, 17, 0, 17}},
       .line_totals = {17}},
      {.name = "33 x 1.5 is 49.5, which is 50",
       .lines = {{.price = 33, .qty = 1.5}},
       .want = {50, 0, 0, 0, 50},
       .bands = {{0, 50, 0, 50}}},
      {.name = "10 % off 12.35 rounds the discount up to 1.24",
       .lines = {{.price = 1235}},
       .discount_type = "percent",
       .discount = 1000,
       .want = {1235, 124, 0, 0, 1111},
       .bands = {{0, 1111, 0, 1111}}},
      {.name = "a percent discount on vouchers alone is 0",
       .lines = {{.price = 2000, .voucher = "multi_purpose"}},
       .discount_type = "percent",
       .discount = 1000,
       .want = {2000, 0, 0, 0, 2000},
       .bands = {}},
      {.name = "inclusive: 50.00 off goods of 30.00 leaves nothing to pay",
       .lines = {{.price = 3000, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 5000,
       .want = {3000, 5000, 0, 0, 0},
       .bands = {{2000, -1666, -334, -2000}}},
      {.name = "inclusive: beside a voucher for any purchase the discount stops at the goods",
       .lines = {{.price = 3000, .rate = 2000}, {.price = 2000, .voucher = "multi_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 5000,
       .want = {5000, 3000, 0, 0, 2000},
       .bands = {{2000, 0, 0, 0}},
       .line_totals = {3000, 2000}},
      {.name = "exclusive 20 %: 10.00 pays 12.00",
       .lines = {{.price = 1000, .rate = 2000}},
       .want = {1000, 0, 0, 200, 1200},
       .bands = {{2000, 1000, 200, 1200}}},
      {.name = "exclusive: a discount of 1.00 leaves the tax as charged",
       .lines = {{.price = 1000, .rate = 2000}},
       .discount_type = "amount",
       .discount = 100,
       .want = {1000, 100, 0, 200, 1100},
       .bands = {{2000, 900, 200, 1100}}},
      {.name = "a line discount above the gross stops the line at 0",
       .lines = {{.price = 500, .rate = 2000, .discount = 800}, {.price = 100}},
       .want = {100, 0, 0, 0, 100},
       .bands = {{0, 100, 0, 100}, {2000, 0, 0, 0}},
       .line_totals = {0, 100}},
      {.name = "a tax code keeps rate 0; a line without one takes the default",
       .lines = {{.price = 1000, .tax_code = "zero"}, {.price = 1000}},
       .default_rate = 2000,
       .want = {2000, 0, 0, 200, 2200},
       .bands = {{0, 1000, 0, 1000}, {2000, 1000, 200, 1200}}},
      {.name = "1200 at 20 % inclusive holds 200 of tax",
       .lines = {{.price = 1200, .rate = 2000}},
       .inclusive = true,
       .want = {1200, 0, 0, 200, 1200},
       .bands = {{2000, 1000, 200, 1200}}},
      {.name = "999 at 20 % inclusive holds 166",
       .lines = {{.price = 999, .rate = 2000}},
       .inclusive = true,
       .want = {999, 0, 0, 166, 999},
       .bands = {{2000, 833, 166, 999}}},
      {.name = "10 at 5 % exclusive adds 1",
       .lines = {{.price = 10, .rate = 500}},
       .want = {10, 0, 0, 1, 11},
       .bands = {{500, 10, 1, 11}}},
      {.name = "a 10 % service charge is taxed over the rates by their net",
       .lines = {{.price = 6000, .rate = 2000}, {.price = 4000, .rate = 500}},
       .service_rate = 1000,
       .want = {10000, 0, 1000, 1540, 12540},
       .bands = {{500, 4400, 220, 4620}, {2000, 6600, 1320, 7920}}},
      {.name = "1.00 off goods of 0.01 and 0.02: each rate takes its cap, the rest goes to the highest",
       .lines = {{.price = 1, .rate = 500}, {.price = 2, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 100,
       .want = {3, 100, 0, 0, 0},
       .bands = {{500, 0, 0, 0}, {2000, -80, -17, -97}}},
      {.name = "a policy without the service charge still adds its own charge",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .policy = deliveryOnly(),
       .want = {5000, 0, 500, 0, 5500},
       .bands = {{0, 5500, 0, 5500}}},
      {.name = "exclusive: a charge with a tax basis of its own forms its own band and adds its tax",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .policy = ChargePolicy{.ServiceChargePermitted = true, .ServiceChargeTaxBasisBP = 2000},
       .want = {5000, 0, 500, 100, 5600},
       .bands = {{0, 5000, 0, 5000}, {2000, 500, 100, 600}}},
      {.name = "a country that forbids charges gets none, whatever the policy",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .forbidden = true,
       .policy = deliveryOnly(),
       .want = {5000, 0, 0, 0, 5000},
       .bands = {{0, 5000, 0, 5000}}},
      {.name = "a single-purpose voucher is taxed when sold and never discounted",
       .lines = {{.price = 1200, .rate = 2000}, {.price = 2400, .rate = 2000, .voucher = "single_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 600,
       .want = {3600, 600, 0, 500, 3000},
       .bands = {{2000, 2500, 500, 3000}}},
      {.name = "a plug-in's rate overrides the line's own",
       .lines = {{.price = 1000, .rate = 2000}},
       .plugin_rate = std::pair<std::string, int64_t>{"item-0", 500},
       .want = {1000, 0, 0, 50, 1050},
       .bands = {{500, 1000, 50, 1050}}},
  };
  for (const auto& c : cases) {
    TotalsInput in;
    in.Cfg = {.TaxInclusive = c.inclusive,
              .TaxRateBasisPoints = c.default_rate,
              .ServiceChargeRateBasisPoints = c.service_rate,
              .ChargesForbidden = c.forbidden};
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const auto& s = c.lines[i];
      BasketLine l;
      l.LineKey = "k" + std::to_string(i);
      l.ItemID = "item-" + std::to_string(i);
      l.PriceCents = Money::FromMinor(s.price);
      l.Qty = s.qty;
      l.TaxRateBP = s.rate;
      l.TaxCodeID = s.tax_code;
      l.LineDiscount = Money::FromMinor(s.discount);
      if (!s.voucher.empty()) l.GiftVoucher = GiftVoucherLine{.Code = "V" + std::to_string(i), .Purpose = s.voucher};
      in.Lines.push_back(l);
    }
    in.DiscountType = c.discount_type;
    if (c.discount_type == "percent") {
      in.DiscountPercentBP = c.discount;
    } else {
      in.DiscountValue = Money::FromMinor(c.discount);
    }
    if (c.policy) in.ChargeAsker = std::make_shared<FixedPolicy>(*c.policy);
    if (c.plugin_rate) in.TaxAsker = std::make_shared<ItemRate>(c.plugin_rate->first, c.plugin_rate->second);

    const Totals t = ComputeTotals(in);
    EXPECT_EQ(t.Subtotal.Minor(), c.want.subtotal) << c.name;
    EXPECT_EQ(t.Discount.Minor(), c.want.discount) << c.name;
    EXPECT_EQ(t.ServiceCharge.Minor(), c.want.charges) << c.name;
    EXPECT_EQ(t.Tax.Minor(), c.want.tax) << c.name;
    EXPECT_EQ(t.Total.Minor(), c.want.total) << c.name;
    EXPECT_EQ(t.Bands, c.bands) << c.name;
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

  auto negative = CheckLineDiscount(Money::FromMinor(-1), 1, line);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "line discount above line total 250 for line line-1");
  const auto* detail = As<LineDiscountTooLargeError>(negative.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->LineKey, "line-1");
  EXPECT_EQ(detail->Limit.Minor(), 250);

  EXPECT_TRUE(CheckLineDiscount(Money::FromMinor(500), 2, line)) << "equal to the gross at the new quantity";
  EXPECT_FALSE(CheckLineDiscount(Money::FromMinor(501), 2, line));
  EXPECT_TRUE(CheckLineDiscount(Money::FromMinor(-1), 0, line)) << "quantity 0 removes the line";
  line.GiftVoucher = GiftVoucherLine{.Code = "G1"};
  EXPECT_TRUE(CheckLineDiscount(Money::FromMinor(9999), 1, line)) << "voucher lines drop any discount instead";
}

TEST(BasketTotals, BrokenTaxPluginFallsBackButIsReported) {
  struct Broken final : TaxRateAsker {
    TaxRateAnswer AskTaxRateBP(const BasketLine&, std::string_view) override { return {0, false, true}; }
  } broken;
  BasketLine coded;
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
