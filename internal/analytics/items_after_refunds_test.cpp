// The item lists after refunds, over sales and returns the sale engine
// priced and stored: a café's sale with a sale discount and a service
// charge, refunded in parts as the refund screen makes them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/analytics/analytics_repo.h"
#include "internal/clock/clock.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/return_lines.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/reports/reports_fixture_test.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::analytics {
namespace {

using money::Money;
using reports::reportstest::At;

class ItemsAfterRefunds : public reports::reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    // The carrot cake is sold by weight: it goes back a third at a time.
    Exec("INSERT INTO items (id, name, base_price, stock_untracked, is_weighed) VALUES ('fw', 'Flat white', 310, 1, 0), "
         "('cr', 'Croissant', 245, 1, 0), ('sw', 'Sandwich', 695, 1, 0), ('ck', 'Carrot cake', 375, 1, 1)");
    auto location = pos::ResolveStockLocationID(ctx_, DB(), "");
    ASSERT_TRUE(location) << location.error();
    location_ = *location;
  }

  // The sale as the tender stores it: prices with 20 % inside, 1.00 off the
  // sale and a 12.5 % service charge on what is left.
  std::string Sell(const std::vector<std::tuple<std::string, std::string, int64_t, double>>& lines) {
    pos::SaleInput in;
    in.ActorID = in.CashierID = "u-anna";
    in.Currency = "GBP";
    in.TaxInclusive = true;
    in.AllowNegativeInventory = true;
    in.Discount = Money::FromMinor(100);
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& [item, name, price, qty] = lines[i];
      pos::BasketLine l;
      l.LineKey = "k" + std::to_string(i);
      l.ItemID = item;
      l.Name = name;
      l.PriceCents = Money::FromMinor(price);
      l.Qty = qty;
      l.TaxRateBP = 2000;
      in.Lines.push_back(pos::SaleLineOf(l, 2000, location_));
    }
    in.Charges = pos::SaleCharges(in, {.ServiceChargeRateBP = 1250});
    auto priced = pos::PriceSale(in);
    EXPECT_TRUE(priced) << priced.error();
    if (!priced) return "";
    in.Payments = {{.MethodID = "cash", .Amount = priced->Total}};
    auto id = pos::CompleteSale(ctx_, DB(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  // One part, as the refund screen makes it of the quantities typed per line
  // of the sale, paid back in cash.
  void Refund(const std::string& sale_id, const std::vector<double>& qty) {
    auto sale = sales::SaleDetailRepo().GetSaleDetailByID(ctx_, DB(), sale_id);
    ASSERT_TRUE(sale && *sale);
    auto gs = pos::loadRefundGuardState(ctx_, DB(), sale_id);
    ASSERT_TRUE(gs) << gs.error();
    std::vector<std::string> typed;
    for (double q : qty) typed.push_back(q > 0 ? fmt::format("{}", q) : "");
    auto built = pos::refundLinesFromTyped(*gs, location_, true, **sale, typed);
    ASSERT_TRUE(built) << built.error();
    auto total = pos::priceRefund(ctx_, DB(), **sale, *built, true);
    ASSERT_TRUE(total) << total.error();
    pos::SaleInput r = pos::refundReturnInput(**sale, *built, true);
    r.SaleType = "return";
    r.OriginalSaleID = sale_id;
    r.ActorID = r.CashierID = "u-anna";
    r.AllowNegativeInventory = true;
    if (total->Total.Minor() > 0) r.Payments = {{.MethodID = "cash", .Amount = total->Total}};
    auto id = pos::CompleteSale(ctx_, DB(), r);
    ASSERT_TRUE(id) << id.error();
  }

  // The tab's rows (no limit) as name ×qty amount, and what they add up to.
  std::pair<std::string, int64_t> Rows() {
    auto items = AnalyticsRepo().TopItems(ctx_, DB(), from_, to_, -1);
    EXPECT_TRUE(items) << items.error();
    std::string shown;
    int64_t sum = 0;
    for (const auto& i : items.value_or(std::vector<TopItem>{})) {
      shown += fmt::format("{} ×{} {}; ", i.Name, i.Qty, i.Revenue);
      sum += i.Revenue;
    }
    return {shown, sum};
  }
  int64_t Net() {
    auto h = AnalyticsRepo().Headline(ctx_, DB(), from_, to_);
    EXPECT_TRUE(h) << h.error();
    return h ? h->Sold.Total - h->Refunds.Total : 0;
  }

  Time from_, to_;
  clock::ScopedPin pin_{At("2026-03-02T10:00:00Z")};
  std::string location_;
};

// Each basket is refunded in three parts; after each, the names whose
// every line came back are gone (no penny of rounding left on them), and
// the rows add up to the window's net to the minor unit.
TEST_F(ItemsAfterRefunds, ALineRefundedInFullLeavesNothingAndTheRowsAddToTheNet) {
  using Lines = std::vector<std::tuple<std::string, std::string, int64_t, double>>;
  struct Case {
    std::string name;
    Lines lines;
    std::vector<std::vector<double>> parts;
    std::vector<std::vector<std::string>> gone;  // after each part
  } cases[] = {
      {"two flat whites kept, the rest back in three parts",
       {{"fw", "Flat white", 310, 1}, {"fw", "Flat white", 290, 1}, {"cr", "Croissant", 245, 2},
        {"sw", "Sandwich", 695, 2}, {"ck", "Carrot cake", 375, 1}},
       {{0, 0, 1, 1, 0}, {0, 0, 1, 0, 1}, {0, 0, 0, 1, 0}},
       {{}, {"Croissant", "Carrot cake"}, {"Croissant", "Carrot cake", "Sandwich"}}},
      {"each name back whole in its own part, the last one completing the sale",
       {{"cr", "Croissant", 245, 2}, {"sw", "Sandwich", 695, 1}, {"fw", "Flat white", 310, 1}},
       {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {{"Croissant"}, {"Croissant", "Sandwich"}, {"Croissant", "Sandwich", "Flat white"}}},
      // Typed to the gram, as the screen takes it; the last third what is left.
      {"a third of a weighed line at a time",
       {{"ck", "Carrot cake", 375, 1}, {"sw", "Sandwich", 695, 1}},
       {{0.333, 1}, {0.333, 0}, {0.334, 0}},
       {{"Sandwich"}, {"Sandwich"}, {"Sandwich", "Carrot cake"}}},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // Each case on a day of its own.
    pin_.Set(At("2026-03-02T10:00:00Z") + std::chrono::hours(24 * n));
    from_ = At("2026-03-02T00:00:00Z") + std::chrono::hours(24 * n);
    to_ = from_ + std::chrono::hours(24);
    const std::string sale = Sell(c.lines);
    ASSERT_FALSE(sale.empty());
    for (size_t p = 0; p < c.parts.size(); ++p) {
      SCOPED_TRACE("after part " + std::to_string(p + 1));
      Refund(sale, c.parts[p]);
      const auto [shown, sum] = Rows();
      EXPECT_EQ(sum, Net()) << shown;
      for (const auto& name : c.gone[p]) EXPECT_EQ(shown.find(name + " ×"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace cv::analytics
