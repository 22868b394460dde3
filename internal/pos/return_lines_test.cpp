// The arithmetic of a refund over small sales: what is left of each line,
// the lines typed quantities ask for with their discount shares, the charges that go
// back with them, and what the sale engine pays back for them, across a
// sale's successive refunds.
#include "internal/pos/return_lines.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "internal/pos/returns.h"
#include "internal/pos/sale_bands.h"
#include "internal/sales/refunds_repo.h"

namespace cv::pos {
namespace {

sales::SaleDetailLine DetailLine(std::string id, std::string name, int64_t price, double qty, int64_t discount = 0,
                                 int64_t rate = 0, std::string item = "item-1") {
  sales::SaleDetailLine l;
  l.ID = std::move(id);
  l.Name = std::move(name);
  l.ItemID = std::move(item);
  l.UnitPrice = price;
  l.Qty = qty;
  l.LineDiscount = discount;
  l.TaxRateBP = rate;
  l.LineTotal = money::Money::FromMinor(price).MulQty(qty).Minor() - discount;
  return l;
}

// A sale of the lines with no tax and its totals consistent.
sales::SaleDetail Sale(std::vector<sales::SaleDetailLine> lines, int64_t service_charge = 0,
                       std::vector<sales::SaleCharge> charges = {}, int64_t discount = 0) {
  sales::SaleDetail s;
  s.ID = "s1";
  s.ReceiptNo = "000000001";
  s.SaleType = "sale";
  s.Status = "completed";
  s.Lines = std::move(lines);
  s.ServiceCharge = service_charge;
  s.Charges = std::move(charges);
  s.DiscountTotal = discount;
  for (const auto& l : s.Lines) s.Subtotal += money::Money::FromMinor(l.UnitPrice).MulQty(l.Qty).Minor() - l.LineDiscount;
  s.Total = s.Subtotal - discount + service_charge;
  return s;
}

// A line a return recorded before the steps: the sale line it named (empty
// for a return stored without one), the key's item and price, and what it took.
struct EarlierLine {
  std::string line_id;
  std::string item = "item-1";
  int64_t price = 0;
  double qty = 0;
  int64_t line_discount = 0;
};
// A return recorded before the steps, by this program or an older one.
struct Earlier {
  std::vector<EarlierLine> lines;
  int64_t sale_discount = 0;
  std::vector<std::pair<std::string, int64_t>> charges;
  int64_t total = 0;
};

// The books as the refund reads them: what the sale's returns took back, for
// the screen's shares, and the returns themselves, for the engine's basis.
struct Books {
  refundGuardState gs;
  std::vector<sales::SaleDetail> returns;

  void Add(const Earlier& e) {
    sales::SaleDetail d;
    d.SaleType = "return";
    d.Status = "completed";
    for (const auto& l : e.lines) {
      const std::string key = sales::RefundLineKey(l.item, "", l.price, "");
      gs.ReturnedQty[key] += l.qty;
      gs.ReturnedDiscountByKey[key] += l.line_discount;
      if (!l.line_id.empty()) {
        gs.ReturnedQtyByLine[l.line_id] += l.qty;
        gs.ReturnedDiscountByLine[l.line_id] += l.line_discount;
      }
      d.Lines.push_back(DetailLine(l.line_id, "", l.price, l.qty, l.line_discount, 0, l.item));
      d.Subtotal += d.Lines.back().LineTotal;
    }
    for (const auto& [key, amount] : e.charges) {
      gs.RefundedCharges[key] += amount;
      gs.RefundedServiceCharge += amount;
      d.ServiceCharge += amount;
    }
    gs.RefundedSaleDiscount += e.sale_discount;
    d.DiscountTotal = e.sale_discount;
    d.Total = e.total;
    returns.push_back(std::move(d));
  }

  // What the store reads back once a refund is recorded (the discount maps
  // were moved on by the build itself).
  void Add(const refundLines& r, const SaleTotals& t) {
    sales::SaleDetail d;
    d.SaleType = "return";
    d.Status = "completed";
    for (size_t i = 0; i < r.Lines.size(); ++i) {
      const auto& l = r.Lines[i];
      gs.ReturnedQty[sales::RefundLineKey(l.ItemID, l.VariantID, l.UnitPrice.Minor(), l.OrderType)] += l.Qty;
      gs.ReturnedQtyByLine[l.RefundOfLineID] += l.Qty;
      d.Lines.push_back(DetailLine(l.RefundOfLineID, l.Name, l.UnitPrice.Minor(), l.Qty, l.LineDiscount.Minor(),
                                   l.TaxRateBasisPoints, l.ItemID));
      // Stored at what the part gave back for it at the shelf.
      if (i < t.LineGross.size()) d.Lines.back().LineTotal = t.LineGross[i].Minor() - l.LineDiscount.Minor();
    }
    for (const auto& c : r.Charges) {
      gs.RefundedCharges[c.Key] += c.Amount.Minor();
      gs.RefundedServiceCharge += c.Amount.Minor();
    }
    gs.RefundedSaleDiscount += t.Discount.Minor();
    d.Subtotal = t.Subtotal.Minor();
    d.DiscountTotal = t.Discount.Minor();
    d.TaxTotal = t.TaxTotal.Minor();
    d.Total = t.Total.Minor();
    d.ServiceCharge = t.ChargesTotal.Minor();
    for (const auto& c : t.Charges ? *t.Charges : r.Charges) {
      d.Charges.push_back({c.Key, c.Label, c.Amount.Minor(), c.TaxBasisBP, c.Base});
    }
    d.TaxBands = ToTaxBands(t.Bands);
    returns.push_back(std::move(d));
  }
};

// The refund as the screen builds it, and what the engine prices it at: the
// sale-discount share and the charges it is stored with, its tax and what it
// pays back.
std::string Show(const refundLines& r, const SaleTotals& t) {
  std::string out;
  for (const auto& l : r.Lines) out += fmt::format("{} x{} -{}; ", l.RefundOfLineID, l.Qty, l.LineDiscount.Minor());
  if (!t.Discount.IsZero()) out += fmt::format("sale discount {:+}; ", -t.Discount.Minor());
  // The charges the return is stored with: the engine's, the screen's where
  // the engine keeps them.
  for (const auto& c : t.Charges ? *t.Charges : r.Charges) {
    out += fmt::format("charge {} {}{}; ", c.Key, c.Amount.Minor(), c.TaxBasisBP ? fmt::format(" @{}", c.TaxBasisBP) : "");
  }
  if (!t.TaxTotal.IsZero()) out += fmt::format("tax {}; ", t.TaxTotal.Minor());
  return out + fmt::format("total {}", t.Total.Minor());
}

struct Step {
  std::vector<std::string> typed;  // per line of the sale, as typed
  std::string want;  // Show() of the refund, or the refusal's text
};

// The screen's shares of line discounts, the sale's discount and its charges
// across a sale's successive refunds, and what the engine pays back for them:
// never more than the sale has left, and on the part that takes its last
// goods exactly what is left.
TEST(RefundArithmetic, SuccessiveRefundsOfASale) {
  struct Case {
    std::string name;
    sales::SaleDetail sale;
    std::vector<Earlier> earlier;  // returns recorded before the first step
    std::vector<Step> steps;
    std::set<std::string> weighed = {};  // the lines sold by weight
  };
  const std::vector<Case> cases = {
      {"a line of 3 with 3.00 off, one unit at a time: 1.00 back each time",
       Sale({DetailLine("l1", "Tea", 500, 3, 300)}),
       {},
       {{{"1"}, "l1 x1 -100; total 400"},
        {{"1"}, "l1 x1 -100; total 400"},
        {{"1"}, "l1 x1 -100; total 400"},
        {{"1"}, R"(line "Tea": only 0 left to refund)"}}},
      {"a line of 3 with 1.00 off, one unit at a time: the last refund takes what rounding left",
       Sale({DetailLine("l1", "Tea", 500, 3, 100)}),
       {},
       {{{"1"}, "l1 x1 -33; total 467"},
        {{"1"}, "l1 x1 -33; total 467"},
        {{"1"}, "l1 x1 -34; total 466"}}},
      {"two lines of one key share a pool: 2 of the first after 1 came back against it",
       Sale({DetailLine("l1", "Tea", 300, 2), DetailLine("l2", "Tea", 300, 1)}),
       {{.lines = {{.line_id = "l1", .price = 300, .qty = 1}}, .total = 300}},
       {{{"2"}, R"(line "Tea": only 1 left to refund)"},
        {{"1", "1"}, "l1 x1 -0; l2 x1 -0; total 600"}}},
      {"siblings with different discounts per unit are apportioned per line",
       Sale({DetailLine("l1", "Tea", 300, 2, 100), DetailLine("l2", "Tea", 300, 2, 0)}),
       {},
       {{{"", "1"}, "l2 x1 -0; total 300"},
        {{"1"}, "l1 x1 -50; total 250"},
        {{"1", "1"}, "l1 x1 -50; l2 x1 -0; total 550"}}},
      {"an older return that took no discount: the last unit's share stops at its gross, and nothing is left to pay",
       Sale({DetailLine("l1", "Tea", 100, 3, 300)}),
       {{.lines = {{.line_id = "l1", .price = 100, .qty = 2}}, .total = 200}},
       {{{"1"}, "l1 x1 -100; total 0"}}},
      {"earlier refunds that took more discount than due leave this one none, never a negative share",
       Sale({DetailLine("l1", "Tea", 500, 4, 400)}),
       {{.lines = {{.line_id = "l1", .price = 500, .qty = 1, .line_discount = 300}}, .total = 200}},
       {{{"1"}, "l1 x1 -0; total 500"}, {{"2"}, "l1 x2 -100; total 900"}}},
      {"a 10% service charge refunded in two halves: each half its share",
       Sale({DetailLine("l1", "Meal", 1000, 2)}, 200, {{"service_charge", "Service", 200, 0, "net_lines"}}),
       {},
       {{{"1"}, "l1 x1 -0; charge service_charge 100; total 1100"},
        {{"1"}, "l1 x1 -0; charge service_charge 100; total 1100"}}},
      {"the second half never gets more than is left of the charge",
       Sale({DetailLine("l1", "Meal", 1000, 2)}, 200, {{"service_charge", "Service", 200, 0, "net_lines"}}),
       {{.lines = {{.line_id = "l1", .price = 1000, .qty = 1}}, .charges = {{"service_charge", 150}}, .total = 1150}},
       {{{"1"}, "l1 x1 -0; charge service_charge 50; total 1050"}}},
      {"two charge rows: each by its share, within the sale's charge",
       Sale({DetailLine("l1", "Meal", 1000, 4)}, 500,
            {{"service_charge", "Service", 400, 0, "net_lines"}, {"bag", "Bag", 100, 2000, "net_lines"}}),
       {},
       {{{"1"}, "l1 x1 -0; charge service_charge 100; charge bag 25 @2000; tax 5; total 1130"}}},
      {"a sale stored with a service charge but no charge rows refunds \"service_charge\" on net_lines",
       [] {
         auto s = Sale({DetailLine("l1", "Meal", 1000, 2)}, 200);
         s.ServiceChargeTaxBasisBP = 2000;
         return s;
       }(),
       {},
       {{{"1"}, "l1 x1 -0; charge service_charge 100 @2000; tax 20; total 1120"}}},
      {"fully discounted lines weigh the charge by their gross",
       Sale({DetailLine("l1", "Meal", 500, 2, 1000)}, 100),
       {},
       {{{"1"}, "l1 x1 -500; charge service_charge 50; total 50"}}},
      {"the sale's discount goes back by gross share",
       Sale({DetailLine("l1", "Tea", 300, 2), DetailLine("l2", "Cake", 400, 1, 0, 0, "item-2")}, 0, {}, 100),
       {},
       {{{"", "1"}, "l2 x1 -0; sale discount -40; total 360"},
        {{"2"}, "l1 x2 -0; sale discount -60; total 540"}}},
      {"8.70 with 0.50 off refunded in two parts pays back the 8.20 it took, not a penny more",
       Sale({DetailLine("l1", "Cola", 120, 1, 0, 0, "cola"), DetailLine("l2", "Sandwich", 350, 1, 0, 0, "sandwich"),
             DetailLine("l3", "Coffee", 200, 2, 0, 0, "coffee")},
            0, {}, 50),
       {},
       {{{"1"}, "l1 x1 -0; sale discount -6; total 114"},
        {{"", "1", "2"}, "l2 x1 -0; l3 x2 -0; sale discount -44; total 706"}}},
      {"three equal thirds of a sale's 1.00 off: the last takes what rounding left",
       Sale({DetailLine("l1", "Tea", 300, 3)}, 0, {}, 100),
       {},
       {{{"1"}, "l1 x1 -0; sale discount -33; total 267"},
        {{"1"}, "l1 x1 -0; sale discount -33; total 267"},
        {{"1"}, "l1 x1 -0; sale discount -34; total 266"}}},
      {"a charge of 1.00 over three equal parts: 0.33, 0.33 and the remaining 0.34",
       Sale({DetailLine("l1", "Meal", 1000, 3)}, 100, {{"service_charge", "Service", 100, 0, "net_lines"}}),
       {},
       {{{"1"}, "l1 x1 -0; charge service_charge 33; total 1033"},
        {{"1"}, "l1 x1 -0; charge service_charge 33; total 1033"},
        {{"1"}, "l1 x1 -0; charge service_charge 34; total 1034"}}},
      // 2 x 0.15 at 10 % on top: the sale's tax is 0.03 (0.030 rounds to 3),
      // each half's would be 0.02 (0.015 rounds up): the second half gives
      // back the 0.01 of tax that is left, and the 0.16 that is left in all.
      {"tax on top rounded up on each half would pay back 0.34 of 0.33: the second half takes the 0.01 left",
       [] {
         auto s = Sale({DetailLine("l1", "Mint", 15, 2, 0, 1000)});
         s.Lines[0].TaxAmount = 3;
         s.Lines[0].LineTotal = 33;
         s.TaxTotal = 3;
         s.Total = 33;
         return s;
       }(),
       {},
       {{{"1"}, "l1 x1 -0; tax 2; total 17"}, {{"1"}, "l1 x1 -0; tax 1; total 16"}}},
      {"the rest after an earlier refund gives back the discount that refund left: 0.67 of 1.00 after 0.33",
       Sale({DetailLine("l1", "Tea", 300, 3)}, 0, {}, 100),
       {{.lines = {{.line_id = "l1", .price = 300, .qty = 1}}, .sale_discount = 33, .total = 267}},
       {{{"2"}, "l1 x2 -0; sale discount -67; total 533"}}},
      {"a share of the sale's discount above the rest gives a total of 0",
       Sale({DetailLine("l1", "Tea", 1000, 1, 500)}, 0, {}, 1500),
       {},
       {{{"1"}, "l1 x1 -500; sale discount -500; total 0"}}},
      {"1000.5 left prints in exponent form",
       Sale({DetailLine("l1", "Rice", 10, 1000.5)}),
       {},
       {{{"2000"}, R"(line "Rice": only 1e+03 left to refund)"}}},
      {"a name is quoted with its escapes",
       Sale({DetailLine("l1", "6\" \"pie\"", 10, 1)}),
       {},
       {{{"2"}, R"(line "6\" \"pie\"": only 1 left to refund)"}}},
      {"fractions: half a kilo of 2 kilos; the rest typed finer than a gram is no quantity, to the gram it is",
       Sale({DetailLine("l1", "Cheese", 1000, 2)}),
       {},
       {{{"0.5"}, "l1 x0.5 -0; total 500"},
        {{"1.5000000001"}, "invalid quantity for line 1"},
        {{"1.5"}, "l1 x1.5 -0; total 1500"}},
       {"l1"}},
      {"less than a gram, or a part of one, is no quantity, and takes nothing back",
       Sale({DetailLine("l1", "Cheese", 1000, 2)}),
       {},
       {{{"0.0004"}, "invalid quantity for line 1"},
        {{"0.0005"}, "invalid quantity for line 1"},
        {{"0.0009"}, "invalid quantity for line 1"},
        {{"1.0004"}, "invalid quantity for line 1"},
        {{"2"}, "l1 x2 -0; total 2000"}},
       {"l1"}},
      // A gram of what costs 4.00 a kilo is 0.004, nothing: no return of
      // nothing for goods, but what is left goes back whatever it comes to.
      {"a gram of cheap goods comes to nothing and is refused, all that is left is not",
       Sale({DetailLine("l1", "Flour", 400, 1.001)}),
       {},
       {{{"0.001"}, R"(line 1: "Flour": too little to come to anything at its price)"},
        {{"1"}, "l1 x1 -0; total 400"},
        {{"0.001"}, "l1 x0.001 -0; total 0"}},
       {"l1"}},
      {"a line sold by the unit goes back in whole units, or all that is left of it",
       Sale({DetailLine("l1", "Tea", 300, 2), DetailLine("l2", "Cake", 400, 0.5, 0, 0, "item-2")}),
       {},
       {{{"0.001"}, R"(line 1: "Tea" is sold by the unit)"},
        {{"1.5"}, R"(line 1: "Tea" is sold by the unit)"},
        {{"", "0.25"}, R"(line 2: "Cake" is sold by the unit)"},
        {{"1", "0.5"}, "l1 x1 -0; l2 x0.5 -0; total 500"}}},
      // Half a kilo of 3.33 a kilo is 1.665, which the line rounds to 1.67,
      // and both halves together 3.33: the second half costs the 1.66 left
      // at the shelf, no discount on a sale that gave none (it cost 1.67 on
      // its own and showed 0.01 off).
      {"weighed halves that each round up: the second half costs the 1.66 left",
       Sale({DetailLine("l1", "Cheese", 333, 1)}),
       {},
       {{{"0.5"}, "l1 x0.5 -0; total 167"}, {{"0.5"}, "l1 x0.5 -0; total 166"}},
       {"l1"}},
      // Thirds of a kilo of 1.00: the line rounds 0.333 to 0.33 and 0.666 to
      // 0.67, so the second third costs 0.34 and the last the 0.33 left, none
      // with a discount or rounding given back (each third rounded on its
      // own cost 0.33, and the last gave back the 0.01 kept as rounding).
      {"weighed thirds: each costs what the line rounds all that is back to, less the thirds before",
       Sale({DetailLine("l1", "Cheese", 100, 1)}),
       {},
       {{{"0.333"}, "l1 x0.333 -0; total 33"},
        {{"0.333"}, "l1 x0.333 -0; total 34"},
        {{"0.334"}, "l1 x0.334 -0; total 33"}},
       {"l1"}},
      // Returns stored when each part rounded on its own gave back 0.33 for
      // each of two thirds: the last costs the 0.33 the line has left at the
      // shelf once two thirds are back, and pays the 0.34 the sale has left,
      // giving back the 0.01 that rounding kept on them.
      {"weighed thirds stored each rounded on its own: the last gives back what rounding kept",
       Sale({DetailLine("l1", "Cheese", 100, 1)}),
       {{.lines = {{.line_id = "l1", .price = 100, .qty = 0.333}}, .total = 33},
        {.lines = {{.line_id = "l1", .price = 100, .qty = 0.333}}, .total = 33}},
       {{{"0.334"}, "l1 x0.334 -0; sale discount +1; total 34"}},
       {"l1"}},
      // Eat-in and takeaway halves of one weighed item at one price are one
      // item's goods to the sale engine: 0.167 kg of either at 0.03 a kilo is
      // 0.501, 0.01, and of both 1.002, still 0.01, so the takeaway's 0.167
      // after the eat-in's comes to nothing (a return of 0.00 for it).
      {"eat-in and takeaway of one weighed item: a part that comes to nothing after the other's is refused",
       [] {
         auto s = Sale({DetailLine("l1", "Nuts", 3, 0.5), DetailLine("l2", "Nuts", 3, 0.5)});
         s.Lines[1].OrderType = "takeaway";
         return s;
       }(),
       {},
       {{{"0.167"}, "l1 x0.167 -0; total 1"},
        {{"", "0.167"}, R"(line 2: "Nuts": too little to come to anything at its price)"},
        {{"", "0.333"}, "l2 x0.333 -0; total 1"},
        {{"0.333", "0.167"}, "l1 x0.333 -0; l2 x0.167 -0; total 2"}},
       {"l1", "l2"}},
      {"empty and \"0\" fields are skipped: nothing selected is no error",
       Sale({DetailLine("l1", "Tea", 300, 2), DetailLine("l2", "Cake", 400, 1, 0, 0, "item-2")}),
       {},
       {{{"", " 0 "}, "nothing"}, {{}, "nothing"}}},
  };
  for (const auto& c : cases) {
    Books books;
    books.gs.WeighedLines = c.weighed;
    for (const auto& e : c.earlier) books.Add(e);
    const bool inclusive = saleTaxInclusive(c.sale);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      auto r = refundLinesFromTyped(books.gs, "loc-1", inclusive, c.sale, c.steps[i].typed);
      std::string got;
      if (!r) {
        got = r.error().message();
      } else if (r->Lines.empty()) {
        got = "nothing";
      } else {
        auto t = PriceReturn(refundReturnInput(c.sale, *r, inclusive), ReturnBasisOf(c.sale, books.returns));
        ASSERT_TRUE(t) << t.error();
        got = Show(*r, *t);
        books.Add(*r, *t);
      }
      EXPECT_EQ(got, c.steps[i].want) << c.name << ", step " << i + 1;
    }
  }
}

TEST(RefundArithmetic, RefusedQuantitiesNameTheLineFromOne) {
  auto sale = Sale({DetailLine("l1", "Tea", 300, 2), DetailLine("l2", "Cake", 400, 1, 0, 0, "item-2")});
  for (std::string typed : {"0.0", "-1", "abc", "inf", "-inf", "nan", "1e400", "1,5", "0x1", "1 2"}) {
    refundGuardState gs;
    auto r = refundLinesFromTyped(gs, "loc-1", false, sale, std::vector<std::string>{"1", typed});
    ASSERT_FALSE(r) << typed;
    EXPECT_EQ(r.error().message(), "invalid quantity for line 2") << typed;
    const auto* kind = As<refundInvalidQuantityError>(r.error());
    ASSERT_NE(kind, nullptr) << typed;
    EXPECT_EQ(kind->lineIndex, 1);
  }
  refundGuardState gs;
  auto r = refundLinesFromTyped(gs, "loc-1", false, sale, std::vector<std::string>{"3"});
  ASSERT_FALSE(r);
  const auto* kind = As<refundQuantityExceedsRemainingError>(r.error());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->lineName, "Tea");
  EXPECT_EQ(kind->remaining, 2);
}

TEST(RefundArithmetic, RefundableLinesShareTheirKeysPoolInSaleOrder) {
  auto sale = Sale({DetailLine("l1", "Tea", 300, 2), DetailLine("l2", "Tea", 300, 1),
                    DetailLine("l3", "Cake", 400, 1, 0, 0, "item-2")});
  struct Case {
    std::string name;
    std::map<std::string, double> by_key, by_line;
    std::vector<double> want;
  } cases[] = {
      {"nothing returned", {}, {}, {2, 1, 1}},
      {"one unit back against the first line", {{"item-1||300", 1}}, {{"l1", 1}}, {1, 1, 1}},
      {"two back without a line: earlier lines of the key go first", {{"item-1||300", 2}}, {}, {1, 0, 1}},
      {"everything back", {{"item-1||300", 3}, {"item-2||400", 1}}, {{"l1", 2}, {"l2", 1}, {"l3", 1}}, {0, 0, 0}},
      {"more back than sold stays at 0", {{"item-1||300", 5}}, {{"l1", 4}}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto rows = refundableLines(c.by_key, c.by_line, sale);
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].Index, static_cast<int>(i));
      EXPECT_EQ(rows[i].Remaining, c.want[i]) << c.name << ", line " << i;
    }
  }
  // A weighed line of 1.235 kg with 0.5 back has 0.735 left, exactly the
  // quantity a person types, not the difference's binary noise.
  auto weighed = Sale({DetailLine("w1", "Cheese", 1800, 1.235)});
  auto rows = refundableLines({{"item-1||1800", 0.5}}, {{"w1", 0.5}}, weighed);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Remaining, 0.735);
}

TEST(RefundArithmetic, TaxIsAddedOnlyToSalesWhosePricesExcludeIt) {
  // 12.00 with 2.00 tax inside, and 10.00 with 2.00 tax on top.
  auto inclusive = Sale({DetailLine("l1", "Wine", 1200, 1, 0, 2000)});
  inclusive.Lines[0].TaxAmount = 200;
  inclusive.TaxTotal = 200;
  auto exclusive = Sale({DetailLine("l1", "Wine", 1000, 1, 0, 2000)});
  exclusive.Lines[0].TaxAmount = 200;
  exclusive.Lines[0].LineTotal = 1200;
  exclusive.TaxTotal = 200;
  exclusive.Total = 1200;
  ASSERT_TRUE(saleTaxInclusive(inclusive));
  ASSERT_FALSE(saleTaxInclusive(exclusive));
  EXPECT_FALSE(saleTaxInclusive(Sale({DetailLine("l1", "Bread", 100, 1)}))) << "no tax: nothing to be inside";
  // Discounted to nothing, the header holds no tax to tell by; the lines
  // still do: 3.10 holding 0.52, or 3.10 with 0.62 on top.
  auto nothing_inside = Sale({DetailLine("l1", "Flat white", 310, 1, 0, 2000)}, 0, {}, 310);
  nothing_inside.Lines[0].TaxAmount = 52;
  EXPECT_TRUE(saleTaxInclusive(nothing_inside)) << "its lines held their tax";
  auto nothing_on_top = nothing_inside;
  nothing_on_top.Lines[0].TaxAmount = 62;
  nothing_on_top.Lines[0].LineTotal = 372;
  EXPECT_FALSE(saleTaxInclusive(nothing_on_top)) << "its lines had their tax on top";
  for (const auto* s : {&inclusive, &exclusive}) {
    refundGuardState gs;
    const bool flag = saleTaxInclusive(*s);
    auto r = refundLinesFromTyped(gs, "loc-1", flag, *s, std::vector<std::string>{"1"});
    ASSERT_TRUE(r);
    auto t = PriceReturn(refundReturnInput(*s, *r, flag), ReturnBasisOf(*s, {}));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->Total.Minor(), 1200) << "inclusive " << flag;
  }
}

}  // namespace
}  // namespace cv::pos
