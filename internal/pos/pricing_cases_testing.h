#pragma once
// The worked figures of the shop's pricing rules, shared by the tests that
// hold each way of pricing a basket to them: the basket's own totals (what
// the screen shows), the tender (what the customer is asked for) and the
// stored sale (what the books keep). For tests only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pos/basket_line.h"
#include "internal/pos/charges.h"
#include "internal/pos/plugin_asks.h"
#include "internal/pos/tax.h"

namespace cv::pos::postest {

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

struct PricingWant {
  int64_t subtotal, discount, charges, tax, total;
};

struct PricingCase {
  std::string name;
  std::vector<LineSpec> lines;
  bool inclusive = false;
  int64_t default_rate = 0;
  std::string discount_type;  // "amount" or "percent"
  int64_t discount = 0;
  int64_t service_rate = 0;
  bool forbidden = false;
  std::optional<ChargePolicy> policy;
  std::optional<std::pair<std::string, int64_t>> plugin_rate;  // item id ("item-N" of line N), rate
  PricingWant want;
  std::vector<VATBand> bands;
  std::vector<int64_t> line_totals;  // checked when given
};

inline ChargePolicy DeliveryOnly() {
  ChargePolicy p;
  p.ServiceChargePermitted = false;
  p.Charges = {{.Key = "delivery", .Label = "Delivery", .DefaultRateBP = 1000, .Base = "net_lines"}};
  return p;
}

// Line i of a case as the basket holds it: item "item-i", key "ki", a
// gift-voucher line with code "Vi".
inline BasketLine PricingLine(const LineSpec& s, size_t i) {
  BasketLine l;
  l.LineKey = "k" + std::to_string(i);
  l.ItemID = "item-" + std::to_string(i);
  l.SKU = l.ItemID;
  l.Name = "Item " + std::to_string(i);
  l.PriceCents = Money::FromMinor(s.price);
  l.Qty = s.qty;
  l.TaxRateBP = s.rate;
  l.TaxCodeID = s.tax_code;
  l.LineDiscount = Money::FromMinor(s.discount);
  if (!s.voucher.empty()) {
    l.ItemType = "gift_voucher";
    l.GiftVoucher = GiftVoucherLine{.Code = "V" + std::to_string(i), .Purpose = s.voucher};
  }
  return l;
}

// What a basket of these lines shows (subtotal, sale discount as applied,
// charges, tax, to pay) and the bands its receipt lists.
inline const std::vector<PricingCase>& PricingCases() {
  static const std::vector<PricingCase> cases = {
      {.name = "a half minor unit rounds away from zero (33 x 0.5)",
       .lines = {{.price = 33, .qty = 0.5}},
       .want = {17, 0, 0, 0, 17},
       .bands = {{0, 17, 0, 17}},
       .line_totals = {17}},
      {.name = "33 x 1.5 is 49.5, which is 50",
       .lines = {{.price = 33, .qty = 1.5}},
       .want = {50, 0, 0, 0, 50},
       .bands = {{0, 50, 0, 50}}},
      {.name = "a weighed 999 x 0.5 is 500",
       .lines = {{.price = 999, .qty = 0.5}},
       .inclusive = true,
       .want = {500, 0, 0, 0, 500},
       .bands = {{0, 500, 0, 500}}},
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
      {.name = "shelf prices hold the tax: 2 x 2.10 at 20 % pays 4.20",
       .lines = {{.price = 210, .qty = 2, .rate = 2000}},
       .inclusive = true,
       .want = {420, 0, 0, 70, 420},
       .bands = {{2000, 350, 70, 420}}},
      {.name = "inclusive: a line discount and a sale discount",
       .lines = {{.price = 1000, .rate = 2000, .discount = 100}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 150,
       .want = {900, 150, 0, 125, 750},
       .bands = {{2000, 625, 125, 750}}},
      {.name = "inclusive: 50.00 off goods of 30.00 leaves nothing to pay, and no band below nothing",
       .lines = {{.price = 3000, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 5000,
       .want = {3000, 5000, 0, 0, 0},
       .bands = {{2000, 0, 0, 0}}},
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
      {.name = "1.00 off goods of 0.01 and 0.02: each rate gives all it has, and no more",
       .lines = {{.price = 1, .rate = 500}, {.price = 2, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 100,
       .want = {3, 100, 0, 0, 0},
       .bands = {{500, 0, 0, 0}, {2000, 0, 0, 0}}},
      {.name = "a policy without the service charge still adds its own charge",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .policy = DeliveryOnly(),
       .want = {5000, 0, 500, 0, 5500},
       .bands = {{0, 5500, 0, 5500}}},
      {.name = "exclusive: a charge with a tax basis of its own forms its own band and adds its tax",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .policy = ChargePolicy{.ServiceChargePermitted = true, .ServiceChargeTaxBasisBP = 2000},
       .want = {5000, 0, 500, 100, 5600},
       .bands = {{0, 5000, 0, 5000}, {2000, 500, 100, 600}}},
      {.name = "exclusive: a taxed charge on taxed goods adds both taxes",
       .lines = {{.price = 1000, .rate = 2000}},
       .service_rate = 1000,
       .policy = ChargePolicy{.ServiceChargePermitted = true, .ServiceChargeTaxBasisBP = 2000},
       .want = {1000, 0, 100, 220, 1320},
       .bands = {{2000, 1100, 220, 1320}}},
      {.name = "a country that forbids charges gets none, whatever the policy",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .forbidden = true,
       .policy = DeliveryOnly(),
       .want = {5000, 0, 0, 0, 5000},
       .bands = {{0, 5000, 0, 5000}}},
      {.name = "exclusive: a voucher for any purchase carries no tax",
       .lines = {{.price = 1000, .voucher = "multi_purpose"}},
       .want = {1000, 0, 0, 0, 1000},
       .bands = {}},
      {.name = "exclusive: a single-purpose voucher carries its tax when sold",
       .lines = {{.price = 1000, .rate = 2000, .voucher = "single_purpose"}},
       .want = {1000, 0, 0, 200, 1200},
       .bands = {{2000, 1000, 200, 1200}}},
      {.name = "a single-purpose voucher is taxed when sold and never discounted",
       .lines = {{.price = 1200, .rate = 2000}, {.price = 2400, .rate = 2000, .voucher = "single_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 600,
       .want = {3600, 600, 0, 500, 3000},
       .bands = {{2000, 2500, 500, 3000}}},
      {.name = "exclusive: a service charge beside a single-purpose voucher is taxed over both",
       .lines = {{.price = 1000, .rate = 500}, {.price = 1000, .rate = 2000, .voucher = "single_purpose"}},
       .service_rate = 1000,
       .want = {2000, 0, 100, 263, 2363},
       .bands = {{500, 1050, 53, 1103}, {2000, 1050, 210, 1260}}},
      {.name = "a plug-in's rate overrides the line's own",
       .lines = {{.price = 1000, .rate = 2000}},
       .plugin_rate = std::pair<std::string, int64_t>{"item-0", 500},
       .want = {1000, 0, 0, 50, 1050},
       .bands = {{500, 1000, 50, 1050}}},
  };
  return cases;
}

}  // namespace cv::pos::postest
