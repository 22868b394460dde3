#pragma once
// The worked figures of the shop's pricing rules, shared by the tests that
// hold each way of pricing a sale to them: the basket's own totals (what the
// screen shows), the tender (what the customer is asked for), the stored sale
// (what the books keep), the fiscal signer's ask, and the sale refunded in
// parts on the refund screen: each part's return and its ask, and the parts
// together, which give back exactly what the sale took for its goods, band by
// band; after its parts each sale is voided, which its refunds refuse (a void
// would take its money out a second time); and each sold again and voided
// the day after, past the day's close, which the next close and the cloud's
// rollup of the day of the void take off band by band while the day it was
// sold keeps it. Every figure is worked by hand beside its case. Beside
// them, discounted sales drawn at random, whose parts are checked against
// what each band has left. For tests only.

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/pos/basket_line.h"
#include "internal/pos/charges.h"
#include "internal/pos/plugin_asks.h"
#include "internal/pos/returns.h"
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

// One part of the sale refunded on the refund screen: how much of each of its
// goods lines (in the case's order, voucher lines left out) it takes back, and
// what its return stores and its signer is asked: what it pays back, its tax
// and its bands.
struct RefundPartWant {
  std::vector<double> qty;
  int64_t total = 0, tax = 0;
  std::vector<VATBand> bands;
};

struct PricingCase {
  std::string name;
  std::vector<LineSpec> lines;
  bool inclusive = false;
  int64_t default_rate = 0;
  std::string discount_type;  // "amount" or "percent"
  int64_t discount = 0;
  // The tender names the sale discount (its JSON "discount", an amount)
  // instead of the basket: the same figures, reached the other way.
  bool tender_discount = false;
  int64_t service_rate = 0;
  bool forbidden = false;
  std::optional<ChargePolicy> policy;
  std::optional<std::pair<std::string, int64_t>> plugin_rate;  // item id ("item-N" of line N), rate
  PricingWant want;
  std::vector<VATBand> bands;
  std::vector<int64_t> line_totals;  // checked when given
  // The parts the sale is refunded in, all of its goods; none for a sale
  // that has no goods to refund (or cannot be sold).
  std::vector<RefundPartWant> refunds;
  // A sale beyond the one bound on amounts (money::kMaxAmountMinor): what
  // the tender and the sale writer refuse it with, before any money moves.
  // The basket still shows its figures.
  std::string refused;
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
// charges, tax, to pay), the bands its receipt lists, and the parts it is
// refunded in.
inline const std::vector<PricingCase>& PricingCases() {
  static const std::vector<PricingCase> cases = {
      // Refunded in quarters of a unit: 8.25 is 8 on its own, and the last
      // quarter gives back the 9 that is left (the half unit the sale rounded up).
      {.name = "a half minor unit rounds away from zero (33 x 0.5)",
       .lines = {{.price = 33, .qty = 0.5}},
       .want = {17, 0, 0, 0, 17},
       .bands = {{0, 17, 0, 17}},
       .line_totals = {17},
       .refunds = {{{0.25}, 8, 0, {{0, 8, 0, 8}}}, {{0.25}, 9, 0, {{0, 9, 0, 9}}}}},
      // 16.5 rounds to 17; the rest is the 33 left of 50.
      {.name = "33 x 1.5 is 49.5, which is 50",
       .lines = {{.price = 33, .qty = 1.5}},
       .want = {50, 0, 0, 0, 50},
       .bands = {{0, 50, 0, 50}},
       .refunds = {{{0.5}, 17, 0, {{0, 17, 0, 17}}}, {{1}, 33, 0, {{0, 33, 0, 33}}}}},
      // 249.75 is 250 on its own, and 250 is what is left.
      {.name = "a weighed 999 x 0.5 is 500",
       .lines = {{.price = 999, .qty = 0.5}},
       .inclusive = true,
       .want = {500, 0, 0, 0, 500},
       .bands = {{0, 500, 0, 500}},
       .refunds = {{{0.25}, 250, 0, {{0, 250, 0, 250}}}, {{0.25}, 250, 0, {{0, 250, 0, 250}}}}},
      // A kilo of 3.33 with 20 % inside: 333 holding 55. Half of it is 1.665,
      // which the line rounds to 1.67 (holding 0.28), and the other half costs
      // the 1.66 left at the shelf, holding the 0.27 left: no discount on
      // either paper, the sale having given none.
      {.name = "weighed halves that each round up: the second half costs the 1.66 left",
       .lines = {{.price = 333, .rate = 2000}},
       .inclusive = true,
       .want = {333, 0, 0, 55, 333},
       .bands = {{2000, 278, 55, 333}},
       .refunds = {{{0.5}, 167, 28, {{2000, 139, 28, 167}}}, {{0.5}, 166, 27, {{2000, 139, 27, 166}}}}},
      // A half is 617.5, 618 on its own, with 1.24 x 617/1235 = 0.61 of the
      // discount: 5.57. The other half takes the 5.54 left of 11.11.
      {.name = "10 % off 12.35 rounds the discount up to 1.24",
       .lines = {{.price = 1235}},
       .discount_type = "percent",
       .discount = 1000,
       .want = {1235, 124, 0, 0, 1111},
       .bands = {{0, 1111, 0, 1111}},
       .refunds = {{{0.5}, 557, 0, {{0, 557, 0, 557}}}, {{0.5}, 554, 0, {{0, 554, 0, 554}}}}},
      {.name = "a percent discount on vouchers alone is 0",
       .lines = {{.price = 2000, .voucher = "multi_purpose"}},
       .discount_type = "percent",
       .discount = 1000,
       .want = {2000, 0, 0, 0, 2000},
       .bands = {}},
      // A scone of 2.36 with 20 % inside holds 0.39 (2.36 x 20/120 = 0.393) on
      // a net of 1.97; voided after the day's close, the next close takes off
      // exactly that. Half of it is 1.18 holding 0.20 (0.197); the other half
      // the 1.18 left, holding the 0.19 left.
      {.name = "inclusive: a scone of 2.36 at 20 % holds 0.39",
       .lines = {{.price = 236, .rate = 2000}},
       .inclusive = true,
       .want = {236, 0, 0, 39, 236},
       .bands = {{2000, 197, 39, 236}},
       .refunds = {{{0.5}, 118, 20, {{2000, 98, 20, 118}}}, {{0.5}, 118, 19, {{2000, 99, 19, 118}}}}},
      // The same scone with 20 % on top takes 0.47 (0.472) and costs 2.83.
      // Half is 1.18 taking 0.24 (0.236): 1.42; the other half 1.18 with the
      // 0.23 left: 1.41.
      {.name = "exclusive: a scone of 2.36 at 20 % takes 0.47",
       .lines = {{.price = 236, .rate = 2000}},
       .want = {236, 0, 0, 47, 283},
       .bands = {{2000, 236, 47, 283}},
       .refunds = {{{0.5}, 142, 24, {{2000, 118, 24, 142}}}, {{0.5}, 141, 23, {{2000, 118, 23, 141}}}}},
      // A sandwich of 4.20 at 20 % holds 0.70 (net 3.50) and a juice of 1.80
      // at 5 % holds 0.09 (1.80 x 5/105 = 0.0857; net 1.71). Voided the day
      // after it was sold, the cloud's rollup of the day it was sold keeps
      // both bands and that of the day of the void gives each back, as the
      // two days' closes do. The juice refunded first, then the sandwich.
      {.name = "inclusive: a sandwich at 20 % and a juice at 5 %, band by band",
       .lines = {{.price = 420, .rate = 2000}, {.price = 180, .rate = 500}},
       .inclusive = true,
       .want = {600, 0, 0, 79, 600},
       .bands = {{500, 171, 9, 180}, {2000, 350, 70, 420}},
       .refunds = {{{0, 1}, 180, 9, {{500, 171, 9, 180}}}, {{1, 0}, 420, 70, {{2000, 350, 70, 420}}}}},
      // The same with the tax on top: 0.84 on the sandwich (5.04) and 0.09 on
      // the juice (1.89), 6.93 in all.
      {.name = "exclusive: a sandwich at 20 % and a juice at 5 %, band by band",
       .lines = {{.price = 420, .rate = 2000}, {.price = 180, .rate = 500}},
       .want = {600, 0, 0, 93, 693},
       .bands = {{500, 180, 9, 189}, {2000, 420, 84, 504}},
       .refunds = {{{0, 1}, 189, 9, {{500, 180, 9, 189}}}, {{1, 0}, 504, 84, {{2000, 420, 84, 504}}}}},
      // Each 2.10 holds 0.35 (its net 1.755 rounds to 1.75).
      {.name = "shelf prices hold the tax: 2 x 2.10 at 20 % pays 4.20",
       .lines = {{.price = 210, .qty = 2, .rate = 2000}},
       .inclusive = true,
       .want = {420, 0, 0, 70, 420},
       .bands = {{2000, 350, 70, 420}},
       .refunds = {{{1}, 210, 35, {{2000, 175, 35, 210}}}, {{1}, 210, 35, {{2000, 175, 35, 210}}}}},
      // A half takes 0.50 of the line discount and 1.50 x 500/1000 = 0.75 of the
      // sale's: 3.75, holding 0.62 (net 3.125 rounds to 3.13). The other half takes
      // what is left: 3.75 holding 0.63.
      {.name = "inclusive: a line discount and a sale discount",
       .lines = {{.price = 1000, .rate = 2000, .discount = 100}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 150,
       .want = {900, 150, 0, 125, 750},
       .bands = {{2000, 625, 125, 750}},
       .refunds = {{{0.5}, 375, 62, {{2000, 313, 62, 375}}}, {{0.5}, 375, 63, {{2000, 312, 63, 375}}}}},
      // The goods cost nothing: nothing comes back. The discount is what it
      // took off: the 30.00 of goods, not the 50.00 asked.
      {.name = "inclusive: 50.00 off goods of 30.00 leaves nothing to pay, and no band below nothing",
       .lines = {{.price = 3000, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 5000,
       .want = {3000, 3000, 0, 0, 0},
       .bands = {{2000, 0, 0, 0}},
       .refunds = {{{1}, 0, 0, {{2000, 0, 0, 0}}}}},
      // The goods cost nothing (the voucher is never refunded).
      {.name = "inclusive: beside a voucher for any purchase the discount stops at the goods",
       .lines = {{.price = 3000, .rate = 2000}, {.price = 2000, .voucher = "multi_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 5000,
       .want = {5000, 3000, 0, 0, 2000},
       .bands = {{2000, 0, 0, 0}},
       .line_totals = {3000, 2000},
       .refunds = {{{1}, 0, 0, {{2000, 0, 0, 0}}}}},
      {.name = "exclusive 20 %: 10.00 pays 12.00",
       .lines = {{.price = 1000, .rate = 2000}},
       .want = {1000, 0, 0, 200, 1200},
       .bands = {{2000, 1000, 200, 1200}},
       .refunds = {{{0.5}, 600, 100, {{2000, 500, 100, 600}}}, {{0.5}, 600, 100, {{2000, 500, 100, 600}}}}},
      // A half: 5.00 less 0.50 of the discount, and its 1.00 of tax as charged.
      {.name = "exclusive: a discount of 1.00 leaves the tax as charged",
       .lines = {{.price = 1000, .rate = 2000}},
       .discount_type = "amount",
       .discount = 100,
       .want = {1000, 100, 0, 200, 1100},
       .bands = {{2000, 900, 200, 1100}},
       .refunds = {{{0.5}, 550, 100, {{2000, 450, 100, 550}}}, {{0.5}, 550, 100, {{2000, 450, 100, 550}}}}},
      {.name = "a line discount above the gross stops the line at 0",
       .lines = {{.price = 500, .rate = 2000, .discount = 800}, {.price = 100}},
       .want = {100, 0, 0, 0, 100},
       .bands = {{0, 100, 0, 100}, {2000, 0, 0, 0}},
       .line_totals = {0, 100}},
      // The taxed line first, then the other.
      {.name = "a tax code keeps rate 0; a line without one takes the default",
       .lines = {{.price = 1000, .tax_code = "zero"}, {.price = 1000}},
       .default_rate = 2000,
       .want = {2000, 0, 0, 200, 2200},
       .bands = {{0, 1000, 0, 1000}, {2000, 1000, 200, 1200}},
       .refunds = {{{0, 1}, 1200, 200, {{2000, 1000, 200, 1200}}}, {{1, 0}, 1000, 0, {{0, 1000, 0, 1000}}}}},
      {.name = "1200 at 20 % inclusive holds 200 of tax",
       .lines = {{.price = 1200, .rate = 2000}},
       .inclusive = true,
       .want = {1200, 0, 0, 200, 1200},
       .bands = {{2000, 1000, 200, 1200}},
       .refunds = {{{0.5}, 600, 100, {{2000, 500, 100, 600}}}, {{0.5}, 600, 100, {{2000, 500, 100, 600}}}}},
      // 499.5 rounds to 5.00 holding 0.83 (net 4.1667 rounds to 4.17); the other
      // half takes the 4.99 and 0.83 left.
      {.name = "999 at 20 % inclusive holds 166",
       .lines = {{.price = 999, .rate = 2000}},
       .inclusive = true,
       .want = {999, 0, 0, 166, 999},
       .bands = {{2000, 833, 166, 999}},
       .refunds = {{{0.5}, 500, 83, {{2000, 417, 83, 500}}}, {{0.5}, 499, 83, {{2000, 416, 83, 499}}}}},
      // 0.05 at 5 % is 0.0025 of tax, none; the other half gives back the 0.01 of
      // tax the sale charged.
      {.name = "10 at 5 % exclusive adds 1",
       .lines = {{.price = 10, .rate = 500}},
       .want = {10, 0, 0, 1, 11},
       .bands = {{500, 10, 1, 11}},
       .refunds = {{{0.5}, 5, 0, {{500, 5, 0, 5}}}, {{0.5}, 6, 1, {{500, 5, 1, 6}}}}},
      // The 20 % line takes 60.00 x 1.00 / 100.00 of the charge (6.00, taxed 1.20);
      // the 5 % line the 4.00 left (taxed 0.20).
      {.name = "a 10 % service charge is taxed over the rates by their net",
       .lines = {{.price = 6000, .rate = 2000}, {.price = 4000, .rate = 500}},
       .service_rate = 1000,
       .want = {10000, 0, 1000, 1540, 12540},
       .bands = {{500, 4400, 220, 4620}, {2000, 6600, 1320, 7920}},
       .refunds = {{{1, 0}, 7920, 1320, {{2000, 6600, 1320, 7920}}}, {{0, 1}, 4620, 220, {{500, 4400, 220, 4620}}}}},
      {.name = "1.00 off goods of 0.01 and 0.02: each rate gives all it has, and no more",
       .lines = {{.price = 1, .rate = 500}, {.price = 2, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 100,
       .want = {3, 3, 0, 0, 0},
       .bands = {{500, 0, 0, 0}, {2000, 0, 0, 0}},
       .refunds = {{{1, 1}, 0, 0, {{500, 0, 0, 0}, {2000, 0, 0, 0}}}}},
      // Each half takes half the delivery charge.
      {.name = "a policy without the service charge still adds its own charge",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .policy = DeliveryOnly(),
       .want = {5000, 0, 500, 0, 5500},
       .bands = {{0, 5500, 0, 5500}},
       .refunds = {{{0.5}, 2750, 0, {{0, 2750, 0, 2750}}}, {{0.5}, 2750, 0, {{0, 2750, 0, 2750}}}}},
      // Each half: 25.00, and 2.50 of charge taxed 0.50 at its own rate.
      {.name = "exclusive: a charge with a tax basis of its own forms its own band and adds its tax",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .policy = ChargePolicy{.ServiceChargePermitted = true, .ServiceChargeTaxBasisBP = 2000},
       .want = {5000, 0, 500, 100, 5600},
       .bands = {{0, 5000, 0, 5000}, {2000, 500, 100, 600}},
       .refunds = {{{0.5}, 2800, 50, {{0, 2500, 0, 2500}, {2000, 250, 50, 300}}}, {{0.5}, 2800, 50, {{0, 2500, 0, 2500}, {2000, 250, 50, 300}}}}},
      // Each half: 5.00 taxed 1.00, and 0.50 of charge taxed 0.10.
      {.name = "exclusive: a taxed charge on taxed goods adds both taxes",
       .lines = {{.price = 1000, .rate = 2000}},
       .service_rate = 1000,
       .policy = ChargePolicy{.ServiceChargePermitted = true, .ServiceChargeTaxBasisBP = 2000},
       .want = {1000, 0, 100, 220, 1320},
       .bands = {{2000, 1100, 220, 1320}},
       .refunds = {{{0.5}, 660, 110, {{2000, 550, 110, 660}}}, {{0.5}, 660, 110, {{2000, 550, 110, 660}}}}},
      {.name = "a country that forbids charges gets none, whatever the policy",
       .lines = {{.price = 5000}},
       .service_rate = 1000,
       .forbidden = true,
       .policy = DeliveryOnly(),
       .want = {5000, 0, 0, 0, 5000},
       .bands = {{0, 5000, 0, 5000}},
       .refunds = {{{0.5}, 2500, 0, {{0, 2500, 0, 2500}}}, {{0.5}, 2500, 0, {{0, 2500, 0, 2500}}}}},
      // Twice, for two such sales the day's report counts 5.00 of discount
      // for 5.00 of goods, not 10.00.
      {.name = "5.00 off a tea of 2.50 takes off the 2.50 the tea costs",
       .lines = {{.price = 250, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 500,
       .want = {250, 250, 0, 0, 0},
       .bands = {{2000, 0, 0, 0}},
       .refunds = {{{1}, 0, 0, {{2000, 0, 0, 0}}}}},
      // The discount comes off the net alone and the tax charged on the line
      // stands: what is left to pay is that tax, as the band says.
      {.name = "exclusive: 15.00 off 10.00 at 20 % takes the 10.00 and leaves its 2.00 of tax",
       .lines = {{.price = 1000, .rate = 2000}},
       .discount_type = "amount",
       .discount = 1500,
       .want = {1000, 1000, 0, 200, 200},
       .bands = {{2000, 0, 200, 200}},
       .refunds = {{{1}, 200, 200, {{2000, 0, 200, 200}}}}},
      // The tender's discount, as the basket's, stops at the tea: the voucher
      // is sold at its 10.00 (net 833.33 is 833, holding 1.67), whether 8.00
      // or 15.00 is asked. The tea cost nothing, so nothing comes back.
      {.name = "the tender's 8.00 off a tea of 5.00 beside a single-purpose voucher of 10.00",
       .lines = {{.price = 500, .rate = 2000}, {.price = 1000, .rate = 2000, .voucher = "single_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 800,
       .tender_discount = true,
       .want = {1500, 500, 0, 167, 1000},
       .bands = {{2000, 833, 167, 1000}},
       .line_totals = {500, 1000},
       .refunds = {{{1}, 0, 0, {{2000, 0, 0, 0}}}}},
      {.name = "the tender's 15.00 off the same sale still sells the voucher at its value",
       .lines = {{.price = 500, .rate = 2000}, {.price = 1000, .rate = 2000, .voucher = "single_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 1500,
       .tender_discount = true,
       .want = {1500, 500, 0, 167, 1000},
       .bands = {{2000, 833, 167, 1000}},
       .refunds = {{{1}, 0, 0, {{2000, 0, 0, 0}}}}},
      {.name = "the tender's 0.20 off a single-purpose voucher alone takes nothing off it",
       .lines = {{.price = 1000, .rate = 2000, .voucher = "single_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 20,
       .tender_discount = true,
       .want = {1000, 0, 0, 167, 1000},
       .bands = {{2000, 833, 167, 1000}}},
      {.name = "the tender's 0.20 off a voucher for any purchase alone takes nothing off it",
       .lines = {{.price = 1000, .voucher = "multi_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 20,
       .tender_discount = true,
       .want = {1000, 0, 0, 0, 1000},
       .bands = {}},
      // The bound is 100,000,000,000 minor units, for any one amount and any
      // sale's total: at it the sale is taken, one unit beyond it refused.
      {.name = "a sale of the largest total the till takes",
       .lines = {{.price = 100000000000}},
       .inclusive = true,
       .want = {100000000000, 0, 0, 0, 100000000000},
       .bands = {{0, 100000000000, 0, 100000000000}},
       .refunds = {{{1}, 100000000000, 0, {{0, 100000000000, 0, 100000000000}}}}},
      {.name = "a unit price one minor unit beyond the bound is refused",
       .lines = {{.price = 100000000001}},
       .inclusive = true,
       .want = {100000000001, 0, 0, 0, 100000000001},
       .bands = {{0, 100000000001, 0, 100000000001}},
       .refused = "line 1 unit price must be a whole number of minor units from 0 to 100000000000"},
      {.name = "lines within the bound that come to more than it are refused",
       .lines = {{.price = 60000000000}, {.price = 60000000000}},
       .inclusive = true,
       .want = {120000000000, 0, 0, 0, 120000000000},
       .bands = {{0, 120000000000, 0, 120000000000}},
       .refused = "sale subtotal must be a whole number of minor units from 0 to 100000000000"},
      {.name = "exclusive: a voucher for any purchase carries no tax",
       .lines = {{.price = 1000, .voucher = "multi_purpose"}},
       .want = {1000, 0, 0, 0, 1000},
       .bands = {}},
      {.name = "exclusive: a single-purpose voucher carries its tax when sold",
       .lines = {{.price = 1000, .rate = 2000, .voucher = "single_purpose"}},
       .want = {1000, 0, 0, 200, 1200},
       .bands = {{2000, 1000, 200, 1200}}},
      // The goods cost 6.00 of the 30.00 (the voucher is never refunded): each
      // half 6.00 less 3.00 of discount, holding 0.50.
      {.name = "a single-purpose voucher is taxed when sold and never discounted",
       .lines = {{.price = 1200, .rate = 2000}, {.price = 2400, .rate = 2000, .voucher = "single_purpose"}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 600,
       .want = {3600, 600, 0, 500, 3000},
       .bands = {{2000, 2500, 500, 3000}},
       .refunds = {{{0.5}, 300, 50, {{2000, 250, 50, 300}}}, {{0.5}, 300, 50, {{2000, 250, 50, 300}}}}},
      // The charge is the goods' (10 % of them), and the sale taxed half of it
      // at the voucher's 20 %: the goods give all of it back, each part half of
      // each band's. The first half: 5.00 taxed 0.25, 0.25 of the charge at 5 %
      // taxed 0.01 and 0.25 at 20 % taxed 0.05. The other takes what is left:
      // 5.25 with 0.27 at 5 %, and 0.25 with 0.05 at 20 %.
      {.name = "exclusive: a service charge beside a single-purpose voucher is taxed over both",
       .lines = {{.price = 1000, .rate = 500}, {.price = 1000, .rate = 2000, .voucher = "single_purpose"}},
       .service_rate = 1000,
       .want = {2000, 0, 100, 263, 2363},
       .bands = {{500, 1050, 53, 1103}, {2000, 1050, 210, 1260}},
       .refunds = {{{0.5}, 581, 31, {{500, 525, 26, 551}, {2000, 25, 5, 30}}},
                   {{0.5}, 582, 32, {{500, 525, 27, 552}, {2000, 25, 5, 30}}}}},
      {.name = "a plug-in's rate overrides the line's own",
       .lines = {{.price = 1000, .rate = 2000}},
       .plugin_rate = std::pair<std::string, int64_t>{"item-0", 500},
       .want = {1000, 0, 0, 50, 1050},
       .bands = {{500, 1000, 50, 1050}},
       .refunds = {{{0.5}, 525, 25, {{500, 500, 25, 525}}}, {{0.5}, 525, 25, {{500, 500, 25, 525}}}}},
      // 3.10 less 0.20 is 2.90 holding 0.48 (2.90 x 20/120 = 0.483). A half
      // is 1.55 less 0.10 of the discount: 1.45 holding 0.24 (net 1.2083
      // rounds to 1.21); the other half takes the 1.45 and 0.24 left.
      {.name = "inclusive: a flat white of 3.10 with 0.20 off holds 0.48",
       .lines = {{.price = 310, .rate = 2000}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 20,
       .want = {310, 20, 0, 48, 290},
       .bands = {{2000, 242, 48, 290}},
       .refunds = {{{0.5}, 145, 24, {{2000, 121, 24, 145}}}, {{0.5}, 145, 24, {{2000, 121, 24, 145}}}}},
      // A German shop: a Kaffee of 3.10 at 19 % and a Tee of 1.99 at 7 %, 1.00
      // off. The sale parts the discount 0.61 and 0.39 (3.10 x 1.00/5.09 is
      // 0.609, the rounding unit going to the higher rate): 2.49 holding 0.40
      // (net 2.0924 is 2.09) and 1.60 holding 0.10 (net 1.4953 is 1.50). The
      // Kaffee refunded alone gives back its own 2.49, not 3.10 less its 0.60
      // share of the whole sale's discount: 2.50 would be a cent beyond its
      // band, and leave the Tee's part a band of -0.01 at 19 %. The Tee then
      // gives back what is left at 7 %, and nothing at 19 %.
      {.name = "German two bands: Kaffee 3.10 at 19 % and Tee 1.99 at 7 % with 1.00 off, the Kaffee refunded alone",
       .lines = {{.price = 310, .rate = 1900}, {.price = 199, .rate = 700}},
       .inclusive = true,
       .discount_type = "amount",
       .discount = 100,
       .want = {509, 100, 0, 50, 409},
       .bands = {{700, 150, 10, 160}, {1900, 209, 40, 249}},
       .refunds = {{{1, 0}, 249, 40, {{1900, 209, 40, 249}}}, {{0, 1}, 160, 10, {{700, 150, 10, 160}}}}},
      // 2 x 5.50 with 20 % inside, and 10 % of it as a service charge (1.10):
      // the goods hold 1.83 (net 9.1667 rounds to 9.17) and the charge 0.18.
      // One unit takes 5.50 holding 0.92, and 1.10 x 4.58/9.17 = 0.54 of the
      // charge holding 0.09: 6.04. The other takes what is left: 6.06 with
      // 1.00 of tax, where on its own it would hold 1.01.
      {.name = "inclusive: a service charge inside the prices, refunded a unit at a time",
       .lines = {{.price = 550, .qty = 2, .rate = 2000}},
       .inclusive = true,
       .service_rate = 1000,
       .want = {1100, 0, 110, 201, 1210},
       .bands = {{2000, 1009, 201, 1210}},
       .refunds = {{{1}, 604, 101, {{2000, 503, 101, 604}}}, {{1}, 606, 100, {{2000, 506, 100, 606}}}}},
  };
  return cases;
}

// A sale drawn at random to be refunded in parts: goods lines at three
// rates (some weighed), some with a line discount, an amount off the whole
// sale, and the quantity of each goods line each part takes back, the last
// part all that is left. Drawn with vouchers, each sale also sells a
// single-purpose voucher (its line after the goods) at one of the goods'
// rates or one of its own, and carries a 12.5 % service charge; a third of
// them have nothing off. The same seed draws the same sales.
struct RandomRefundSale {
  std::string name;
  std::vector<LineSpec> lines;
  bool inclusive = true;
  int64_t discount = 0;
  int64_t service_rate = 0;
  std::vector<std::vector<double>> parts;  // per part, per goods line
};

inline std::vector<RandomRefundSale> RandomDiscountedSales(uint32_t seed, int count, bool with_vouchers = false) {
  std::mt19937 rng(seed);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  constexpr int64_t kRates[] = {700, 1900, 2000};
  std::vector<RandomRefundSale> out;
  for (int n = 0; n < count; ++n) {
    RandomRefundSale s;
    s.inclusive = pick(0, 3) != 0;
    const int lines = static_cast<int>(pick(1, 4));
    int64_t goods = 0;
    std::vector<int64_t> thousandths;
    for (int l = 0; l < lines; ++l) {
      LineSpec spec;
      const bool weighed = pick(0, 4) == 0;
      const int64_t qty = weighed ? pick(5, 2500) : pick(1, 4) * 1000;
      spec.qty = static_cast<double>(qty) / 1000;
      spec.price = pick(1, 1500);
      spec.rate = kRates[pick(0, 2)];
      const int64_t gross = Money::FromMinor(spec.price).MulQty(spec.qty).Minor();
      if (pick(0, 4) == 0 && gross > 1) spec.discount = pick(1, gross / 2);
      goods += gross - spec.discount;
      thousandths.push_back(qty);
      s.lines.push_back(spec);
    }
    // Now and then more than the goods come to: the sale is paid nothing.
    s.discount = pick(0, 9) == 0 ? goods + pick(0, 100) : pick(1, std::max<int64_t>(goods / 2, 1));
    const int parts = static_cast<int>(pick(2, 4));
    s.parts.assign(parts, std::vector<double>(lines, 0));
    for (int l = 0; l < lines; ++l) {
      const bool whole = thousandths[l] % 1000 == 0;
      int64_t left = thousandths[l];
      const int64_t line_gross = Money::FromMinor(s.lines[l].price).MulQty(s.lines[l].qty).Minor();
      for (int p = 0; p + 1 < parts && left > 0; ++p) {
        int64_t take = whole ? pick(0, left / 1000) * 1000 : pick(0, left);
        // A part that comes to nothing at its price is refused: it waits for a later part.
        const int64_t back = thousandths[l] - left;
        if (ShelfGrossDue(s.lines[l].price, thousandths[l], line_gross, back + take) ==
            ShelfGrossDue(s.lines[l].price, thousandths[l], line_gross, back)) {
          take = 0;
        }
        s.parts[p][l] = static_cast<double>(take) / 1000;
        left -= take;
      }
      s.parts[parts - 1][l] = static_cast<double>(left) / 1000;
    }
    if (with_vouchers) {
      constexpr int64_t kVoucherRates[] = {0, 500, 700, 1900, 2000};
      s.lines.push_back({.price = pick(1, 3000), .rate = kVoucherRates[pick(0, 4)], .voucher = "single_purpose"});
      s.service_rate = 1250;
      if (pick(0, 2) == 0) s.discount = 0;
    }
    s.name = fmt::format("random sale {} of seed {}: {} lines, {}, {} off, {} parts{}", n, seed, lines,
                         s.inclusive ? "tax inside" : "tax on top", s.discount, parts,
                         with_vouchers ? fmt::format(", a voucher of {} at {}", s.lines.back().price,
                                                     s.lines.back().rate)
                                       : "");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace cv::pos::postest
