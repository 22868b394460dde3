#include "internal/pos/returns.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "internal/pos/return_lines.h"
#include "internal/pos/sale_bands.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_fixture_test.h"
#include "tests/support/money.h"

namespace cv::pos {

// In tax_test.cpp.
void PrintTo(const VATBand& b, std::ostream* os);

namespace {

using testsupport::M;

SaleLineInput Goods(std::string item, double qty, int64_t price, int64_t rate) {
  return {.ItemID = std::move(item), .Name = "Goods", .Qty = qty, .UnitPrice = M(price), .TaxRateBasisPoints = rate,
          .LocationID = "loc_main"};
}

// What one part of a refund takes back (quantities per line of the sale, the
// shares of its discount and charges as the refund screen works them out) and
// what the books must store for it, worked by hand.
struct Part {
  std::vector<double> qty;
  int64_t discount_share = 0;
  std::vector<ChargeInput> charges;
  int64_t total, tax;
  std::vector<VATBand> bands;
};

class ReturnsInParts : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name, role, is_active) VALUES ('ann', 'ann', 'Ann', 'cashier', 1)");
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('item-a', 'A', 0, 1), "
         "('item-b', 'B', 0, 1)");
  }
  std::string Store(SaleInput in) {
    in.ActorID = in.CashierID = "ann";
    in.AllowNegativeInventory = true;
    auto priced = PriceToStore(ctx_, DB(), in);
    EXPECT_TRUE(priced) << priced.error();
    if (priced && priced->Total.IsPositive()) in.Payments = {{.MethodID = "cash", .Amount = priced->Total}};
    auto id = CompleteSale(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  sales::SaleDetail Detail(const std::string& id) {
    auto d = sales::SaleDetailRepo().GetSaleDetailByID(ctx_, DB(), id);
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : sales::SaleDetail{};
  }
};

// A sale refunded in parts gives back in sum exactly what it took, its tax
// and each band: every part within what the sale has left, the last taking
// what is left, whatever rounding each part did on its own.
TEST_F(ReturnsInParts, AddUpToTheSaleBandByBand) {
  struct Case {
    std::string name;
    SaleInput sale;
    int64_t total, tax;
    std::vector<VATBand> bands;
    std::vector<Part> parts;
  };
  const std::vector<Case> cases = {
      // 3 x 0.05 with 20 % inside holds 0.02 (0.15 less its net of 0.125,
      // which rounds to 0.13); each 0.05 on its own would hold 0.01 (net 4.17
      // rounds to 4): the third part has none left to give.
      {"three tiny parts with the tax inside",
       {.TaxInclusive = true, .Lines = {Goods("item-a", 3, 5, 2000)}},
       15, 2, {{2000, 13, 2, 15}},
       {{{1}, 0, {}, 5, 1, {{2000, 4, 1, 5}}},
        {{1}, 0, {}, 5, 1, {{2000, 4, 1, 5}}},
        {{1}, 0, {}, 5, 0, {{2000, 5, 0, 5}}}}},
      // 3 x 0.07 at 20 % on top: 0.042 of tax on the whole is 0.04; 0.014 on
      // each part is 0.01: the last gives back the 0.02 that is left.
      {"three parts of tax on top that each round down",
       {.Lines = {Goods("item-a", 3, 7, 2000)}},
       25, 4, {{2000, 21, 4, 25}},
       {{{1}, 0, {}, 8, 1, {{2000, 7, 1, 8}}},
        {{1}, 0, {}, 8, 1, {{2000, 7, 1, 8}}},
        {{1}, 0, {}, 9, 2, {{2000, 7, 2, 9}}}}},
      // 3.10 less 0.20 is 2.90 with 0.48 inside (2.90 x 20/120 = 0.483).
      {"the flat white with 0.20 off, refunded whole",
       {.TaxInclusive = true, .Discount = M(20), .Lines = {Goods("item-a", 1, 310, 2000)}},
       290, 48, {{2000, 242, 48, 290}},
       {{{1}, 20, {}, 290, 48, {{2000, 242, 48, 290}}}}},
      // 10.00 at 5 % and 3 x 3.33 at 20 %, 1.00 off: the sale splits it 0.50
      // and 0.50 (0.4998 of it, the rounding unit going to the higher rate):
      // 9.50 holding 0.45 and 9.49 holding 1.58. The first part takes the
      // 10.00 whole with its own 0.50 off, all that is left at 5 %, and one
      // of the three at 20 % with 0.50 x 3.33/9.99 = 0.16 off: 3.17 holding
      // 0.53 (net 2.6417 is 2.64). The second, the rest at 20 %, takes what
      // is left there, 6.32 holding 1.05, and nothing at 5 %. (The screen's
      // shares of the sale's discount, 0.66 and 0.34, spread over the part's
      // own rates, would have given back 9.51 at 5 %, a unit beyond the band,
      // and left the last part a band of -0.01.)
      {"two rates and a sale discount, the rates parted unevenly",
       {.TaxInclusive = true, .Discount = M(100),
        .Lines = {Goods("item-a", 1, 1000, 500), Goods("item-b", 3, 333, 2000)}},
       1899, 203, {{500, 905, 45, 950}, {2000, 791, 158, 949}},
       {{{1, 1}, 66, {}, 1267, 98, {{500, 905, 45, 950}, {2000, 264, 53, 317}}},
        {{0, 2}, 34, {}, 632, 105, {{2000, 527, 105, 632}}}}},
      // 3 x 3.33 at 20 % on top with a 10 % service charge of 1.00: tax 2.00
      // on the goods and 0.20 on the charge. Each third takes 0.33 of it with
      // 0.67 + 0.07 of tax, 4.40 in all; the last, 0.34 of charge, would take
      // 0.74 again, but only 0.72 of tax is left: it pays back 4.39.
      {"tax on top and a service charge, in thirds",
       {.Charges = {{.Key = "service_charge", .Amount = M(100), .Base = "net_lines"}},
        .Lines = {Goods("item-a", 3, 333, 2000)}},
       1319, 220, {{2000, 1099, 220, 1319}},
       {{{1}, 0, {{.Key = "service_charge", .Amount = M(33), .Base = "net_lines"}}, 440, 74, {{2000, 366, 74, 440}}},
        {{1}, 0, {{.Key = "service_charge", .Amount = M(33), .Base = "net_lines"}}, 440, 74, {{2000, 366, 74, 440}}},
        {{1}, 0, {{.Key = "service_charge", .Amount = M(34), .Base = "net_lines"}}, 439, 72, {{2000, 367, 72, 439}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sale_id = Store(c.sale);
    const auto sale = Detail(sale_id);
    EXPECT_EQ(sale.Total, c.total);
    EXPECT_EQ(sale.TaxTotal, c.tax);
    EXPECT_EQ(StoredSaleBands(sale), c.bands);
    int64_t paid = 0, tax = 0;
    std::vector<VATBand> sum;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE("part " + std::to_string(i + 1));
      const Part& p = c.parts[i];
      SaleInput ret{.SaleType = "return", .TaxInclusive = c.sale.TaxInclusive, .Discount = M(p.discount_share),
                    .Charges = p.charges, .OriginalSaleID = sale_id};
      for (size_t l = 0; l < p.qty.size(); ++l) {
        if (p.qty[l] == 0) continue;
        SaleLineInput line = c.sale.Lines[l];
        line.Qty = p.qty[l];
        ret.Lines.push_back(line);
      }
      const auto stored = Detail(Store(ret));
      EXPECT_EQ(stored.Total, p.total);
      EXPECT_EQ(stored.TaxTotal, p.tax);
      EXPECT_EQ(StoredSaleBands(stored), p.bands);
      // The header reads as every sale's does: what it pays is its lines
      // less its discount share, plus its charges and the tax on top.
      EXPECT_EQ(stored.Subtotal - stored.DiscountTotal + stored.ServiceCharge + (c.sale.TaxInclusive ? 0 : stored.TaxTotal),
                stored.Total);
      int64_t band_tax = 0;
      for (const auto& b : StoredSaleBands(stored)) band_tax += b.Tax;
      EXPECT_EQ(band_tax, stored.TaxTotal) << "the bands carry the tax the return stores";
      paid += stored.Total;
      tax += stored.TaxTotal;
      for (const auto& b : StoredSaleBands(stored)) {
        auto it = std::find_if(sum.begin(), sum.end(), [&](const VATBand& s) { return s.RateBP == b.RateBP; });
        if (it == sum.end()) it = sum.insert(sum.end(), VATBand{.RateBP = b.RateBP});
        it->Net += b.Net;
        it->Tax += b.Tax;
        it->Gross += b.Gross;
      }
    }
    EXPECT_EQ(paid, c.total) << "the parts pay back what the sale took";
    EXPECT_EQ(tax, c.tax) << "and its tax";
    std::sort(sum.begin(), sum.end(), [](const VATBand& a, const VATBand& b) { return a.RateBP < b.RateBP; });
    EXPECT_EQ(sum, c.bands) << "band by band";
  }
}

// Sales drawn at random (seeded, so a failure is the same sale again), each
// refunded in two to four parts through the refund's own arithmetic as the
// screen asks it (the quantities typed per line, the last part typing what is
// left): in sum the parts give back exactly what the sale took, exactly its
// tax and each of its bands; no part gives back at any rate more than the
// band has left, and none a band below nothing. Both kinds of shop, with and
// without line discounts, a sale discount, a service charge and weighed
// lines.
TEST_F(ReturnsInParts, RandomSalesRefundedInPartsGiveBackWhatTheyTook) {
  Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('item-c', 'C', 0, 1), "
       "('item-d', 'D', 0, 1)");
  Exec("INSERT INTO items (id, name, base_price, stock_untracked, is_weighed) VALUES ('w-item-a', 'WA', 0, 1, 1), "
       "('w-item-b', 'WB', 0, 1, 1), ('w-item-c', 'WC', 0, 1, 1), ('w-item-d', 'WD', 0, 1, 1)");
  std::mt19937 rng(20261231);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int64_t rates[] = {0, 500, 2000, 2100};
  const char* items[] = {"item-a", "item-b", "item-c", "item-d"};
  for (int n = 0; n < 300; ++n) {
    SaleInput sale{.TaxInclusive = pick(0, 1) == 1};
    const int lines = pick(1, 4);
    int64_t gross = 0;
    for (int l = 0; l < lines; ++l) {
      const bool weighed = pick(0, 5) == 0;
      const double qty = weighed ? pick(5, 2500) / 1000.0 : pick(1, 6);
      auto line = Goods((weighed ? "w-" : "") + std::string(items[l]), qty, pick(1, 2500), rates[pick(0, 3)]);
      const int64_t line_gross = line.UnitPrice.MulQty(qty).Minor();
      if (pick(0, 3) == 0 && line_gross > 1) line.LineDiscount = M(pick(1, static_cast<int>(line_gross / 2)));
      gross += line_gross - line.LineDiscount.Minor();
      sale.Lines.push_back(line);
    }
    if (pick(0, 2) == 0 && gross > 2) sale.Discount = M(pick(1, static_cast<int>(gross / 3)));
    if (pick(0, 3) == 0) sale.Charges = {{.Key = "service_charge", .Amount = M(pick(1, 300)), .Base = "net_lines"}};
    const std::string trace = fmt::format("sale {}: {} lines, {}, discount {}", n, lines,
                                          sale.TaxInclusive ? "tax inside" : "tax on top", sale.Discount.Minor());
    SCOPED_TRACE(trace);
    const std::string sale_id = Store(sale);
    const auto stored = Detail(sale_id);
    ASSERT_FALSE(stored.ID.empty());

    // Each line's quantity split over the parts; the last part takes what is left.
    const int parts = pick(2, 4);
    std::vector<std::vector<double>> split(parts, std::vector<double>(stored.Lines.size(), 0));
    for (size_t l = 0; l < stored.Lines.size(); ++l) {
      const double qty = stored.Lines[l].Qty;
      const bool whole = qty == static_cast<double>(static_cast<int64_t>(qty));
      double left = qty;
      for (int p = 0; p + 1 < parts && left > 0; ++p) {
        double take = whole ? pick(0, static_cast<int>(left)) : pick(0, static_cast<int>(left * 1000)) / 1000.0;
        // A part that comes to nothing at its price is refused: it waits for a later part.
        if (stored.Lines[l].UnitPrice > 0 && M(stored.Lines[l].UnitPrice).MulQty(take).IsZero()) take = 0;
        split[p][l] = take;
        left -= take;
      }
      split[parts - 1][l] = left;
    }
    int64_t paid = 0, tax = 0;
    std::vector<VATBand> left = StoredSaleBands(stored);
    for (int p = 0; p < parts; ++p) {
      std::vector<std::string> typed;
      bool any = false;
      for (double q : split[p]) {
        typed.push_back(q >= 0.0005 ? fmt::format("{:.3f}", q) : "");
        any = any || q >= 0.0005;
      }
      if (!any) continue;
      SCOPED_TRACE(fmt::format("part {} of {}", p + 1, parts));
      auto gs = loadRefundGuardState(ctx_, DB(), sale_id);
      ASSERT_TRUE(gs) << gs.error();
      const auto now = Detail(sale_id);
      auto built = refundLinesFromTyped(*gs, "loc_main", sale.TaxInclusive, now, typed);
      ASSERT_TRUE(built) << built.error();
      const auto ret = Detail(Store(refundReturnInput(now, *built, sale.TaxInclusive)));
      EXPECT_GE(ret.Total, 0) << "a part pays back nothing below zero";
      for (const auto& b : StoredSaleBands(ret)) {
        auto it = std::find_if(left.begin(), left.end(), [&](const VATBand& l) { return l.RateBP == b.RateBP; });
        ASSERT_NE(it, left.end()) << "a rate the sale had: " << b.RateBP;
        EXPECT_TRUE(b.Net >= 0 && b.Tax >= 0 && b.Gross >= 0) << "no band below nothing: " << ::testing::PrintToString(b);
        EXPECT_TRUE(b.Net <= it->Net && b.Tax <= it->Tax && b.Gross <= it->Gross)
            << "within what the band has left: " << ::testing::PrintToString(b) << " of "
            << ::testing::PrintToString(*it);
        it->Net -= b.Net;
        it->Tax -= b.Tax;
        it->Gross -= b.Gross;
      }
      paid += ret.Total;
      tax += ret.TaxTotal;
    }
    EXPECT_EQ(paid, stored.Total) << "the parts pay back what the sale took";
    EXPECT_EQ(tax, stored.TaxTotal) << "and its tax";
    for (const auto& l : left) EXPECT_EQ(l, (VATBand{.RateBP = l.RateBP})) << "every band given back in full";
    if (HasFailure()) break;
  }
}

// A sale stored before sales kept their bands, when a sale discount took a
// band's tax from its net truncated, is refunded with the tax it carries:
// the books are not rewritten by the rounding of today.
TEST_F(ReturnsInParts, ASaleStoredUnderTheEarlierRoundingGivesBackItsOwnTax) {
  Exec("INSERT INTO sales (id, receipt_no, status, sale_type, tender_type, currency, subtotal, discount_total, "
       "tax_total, total, created_at, completed_at, till_id) VALUES ('old', 'R-OLD', 'completed', 'sale', 'cash', "
       "'GBP', 310, 20, 49, 290, '2026-01-05T09:00:00Z', '2026-01-05T09:00:00Z', '')");
  Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, line_discount, "
       "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) VALUES ('old-1', 'old', 1, 'item-a', 'FW', 1, "
       "310, 0, 2000, 52, 258, 310)");
  EXPECT_EQ(StoredSaleBands(Detail("old")), (std::vector<VATBand>{{2000, 241, 49, 290}}));
  SaleInput ret{.SaleType = "return", .TaxInclusive = true, .Discount = M(20),
                .Lines = {Goods("item-a", 1, 310, 2000)}, .OriginalSaleID = "old"};
  const auto stored = Detail(Store(ret));
  EXPECT_EQ(stored.Total, 290);
  EXPECT_EQ(stored.TaxTotal, 49);
}

// A return of a sale these books do not hold is priced as its own lines
// make it, as before.
TEST_F(ReturnsInParts, AReturnOfAnUnknownSaleIsPricedOnItsOwn) {
  SaleInput ret{.SaleType = "return", .TaxInclusive = true, .Lines = {Goods("item-a", 1, 5, 2000)},
                .OriginalSaleID = "elsewhere"};
  auto priced = PriceToStore(ctx_, DB(), ret);
  ASSERT_TRUE(priced) << priced.error();
  EXPECT_EQ(priced->Total.Minor(), 5);
  EXPECT_EQ(priced->TaxTotal.Minor(), 1);
}

}  // namespace
}  // namespace cv::pos
