/*
 * Checks the form of RefundLineKey and what RefundsRepo reads back from a database filled through
 * SalesRepo. The fixture stores one sale with returns in different states, one sale with a return
 * of its own and one without returns, with amounts that shift a sum when a wrong return is
 * counted. Show turns each result into text, which lets look-ups of different types share one
 * table of cases. The last test runs look-ups on a cancelled context and checks how their errors
 * begin.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>

#include "internal/sales/refunds_repo.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

using salestest::Line;
using salestest::Sale;

// Empty ids keep their bars while an empty order type adds none, and a price is printed with its
// sign down to the lowest int64_t.
TEST(RefundLineKey, JoinsItsPartsAndAddsTheOrderTypeOnlyWhenThereIsOne) {
  struct Case {
    std::string item, variant;
    int64_t price;
    std::string order_type, want;
  } cases[] = {
      {"A", "", 250, "", "A||250"},
      {"A", "", 250, "takeaway", "A||250|takeaway"},
      {"", "V", -100, "", "|V|-100"},
      {"", "", 0, "", "||0"},
      {"A", "", INT64_MIN, "dine_in", "A||-9223372036854775808|dine_in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefundLineKey(c.item, c.variant, c.price, c.order_type), c.want) << c.want;
  }
}

// Sale s1: two lines of item-1 at 3.00 (2 units with 0.60 off, and 1 unit)
// and one take-away line of variant v1 at 5.00. Its returns:
//   r1 completed, 10:05: 1 of line l1 with 0.30 off; service charge 0.20 as
//      charges "service_charge" 0.20 and "bag" 0.05;
//   r3 voided,    10:07: 1 of l1 with 0.30 off; service charge 0.50;
//   r2 completed, 10:10: 1 of l2 and, unmatched to a line, 1 of v1; two
//      charge rows of one key;
//   r4 open,      10:20: 1 of l2;
// and r5, a completed return of another sale. s3 has no returns.
class RefundLookups : public salestest::SalesTest {
 protected:
  // Originals go in before the returns that link to them, and their lines before the return lines
  // that name them.
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('v1', 'item-1', 'Large', 500)");
    Write(Sale("s1", "000000001", 1040), "10:00");
    Write(Sale("s2", "000000002", 300), "10:01");
    Write(Sale("s3", "000000003", 300), "10:02");
    auto l1 = Line("l1", "s1", 1);
    l1.Qty = 2;
    l1.LineDiscount = 60;
    auto l2 = Line("l2", "s1", 2);
    auto l3 = Line("l3", "s1", 3, "");
    l3.VariantID = "v1";
    l3.UnitPrice = 500;
    l3.OrderType = "takeaway";
    Lines({l1, l2, l3});

    Return("r1", "s1", "10:05", 20);
    Lines({Returned("r1-1", "r1", l1, 1, 30)});
    Charges("r1", {{"service_charge", "", 20, 0, ""}, {"bag", "", 5, 0, ""}});
    Return("r3", "s1", "10:07", 50);
    Lines({Returned("r3-1", "r3", l1, 1, 30)});
    Charges("r3", {{"service_charge", "", 50, 0, ""}});
    // The status changes only after the line and the charge of 50 are stored, so r3 has all the
    // data of a counting return; if it counted, the service charge would be 70 instead of 20.
    Exec("UPDATE sales SET status = 'voided' WHERE id = 'r3'");
    Return("r2", "s1", "10:10", 0);
    auto unmatched = Returned("r2-2", "r2", l3, 1, 0);
    // Cleared after Returned has set it to l3: the line then shows up in the keyed maps only, not
    // in those by original line.
    unmatched.RefundOfLineID.clear();
    Lines({Returned("r2-1", "r2", l2, 1, 0), unmatched});
    // Two rows of one key in one return: with r1's 5 they must give bag 5 + 3 + 2 = 10.
    Charges("r2", {{"bag", "", 3, 0, ""}, {"bag", "", 2, 0, ""}});
    Return("r4", "s1", "10:20", 0);
    Lines({Returned("r4-1", "r4", l2, 1, 0)});
    Exec("UPDATE sales SET status = 'open' WHERE id = 'r4'");
    Lines({Line("s2-l1", "s2", 1)});
    Return("r5", "s2", "10:30", 7);
    Lines({Returned("r5-1", "r5", Line("s2-l1", "s2", 1), 1, 0)});
    // What the returns paid back, and the share of the sale's discount in it;
    // only r1 and r2 count for s1.
    Exec("UPDATE sales SET discount_total = 15, total = 270 WHERE id = 'r1'");
    Exec("UPDATE sales SET total = 300 WHERE id = 'r2'");
    // Amounts that stand out if one of these returns is counted: with r3 the result for s1 would
    // be discount 55, total 1070 instead of 15 and 570.
    Exec("UPDATE sales SET discount_total = 40, total = 500 WHERE id IN ('r3', 'r4', 'r5')");
  }

  // A failed ASSERT leaves only this helper, not the SetUp or test that called it; the test is
  // marked failed but the following inserts still run. The same holds for the other helpers that
  // assert.
  void Write(InsertSaleParams p, std::string_view at) {
    p.CreatedAt = fmt::format("2026-03-14T{}:00Z", at);
    ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), p));
  }
  // Derives the receipt number "R-r1" and the link id "link-r1" from the id, so each return needs
  // an id of its own.
  void Return(const std::string& id, const std::string& original, std::string_view at, int64_t service_charge) {
    auto r = Sale(id, "R-" + id, 0);
    r.SaleType = "return";
    r.ServiceCharge = service_charge;
    Write(r, at);
    ASSERT_TRUE(sales_.InsertSaleLink(ctx_, DB(), "link-" + id, id, original, "return"));
  }
  // Copies the original line, so item, variant, price and order type match and the return line
  // falls under the same refund key; id, sale, quantity, discount and the original line's id are
  // replaced.
  static SaleLineRow Returned(std::string id, std::string sale_id, const SaleLineRow& of, double qty,
                              int64_t discount) {
    SaleLineRow l = of;
    l.ID = std::move(id);
    l.SaleID = std::move(sale_id);
    l.Qty = qty;
    l.LineDiscount = discount;
    l.RefundOfLineID = of.ID;
    return l;
  }
  void Lines(std::vector<SaleLineRow> rows) {
    for (size_t i = 0; i < rows.size(); ++i) rows[i].LineNo = static_cast<int64_t>(i + 1);
    auto st = sales_.InsertSaleLinesBatch(ctx_, DB(), rows);
    ASSERT_TRUE(st) << st.error().message();
  }
  void Charges(std::string_view sale_id, std::vector<SaleCharge> charges) {
    ASSERT_TRUE(sales_.InsertSaleCharges(ctx_, DB(), sale_id, charges));
  }

  // The branches are chosen at compile time, so each type needs only its own form. Maps print in
  // key order, which makes the expected texts stable: "item-1" comes before "|v1" because i sorts
  // before the bar.
  template <class T>
  static std::string Show(const Result<T>& r) {
    if (!r) return "error: " + r.error().message();
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return r->has_value() ? **r : "(none)";
    } else if constexpr (std::is_same_v<T, ReturnedTotals>) {
      return fmt::format("discount {}, total {}", r->SaleDiscount, r->Total);
    } else {
      return fmt::format("{}", *r);
    }
  }

  RefundsRepo repo_;
  SalesRepo sales_;
};

// The look-ups only read, so the cases don't affect each other. In the first, r1 returns 1 of l1
// and r2 returns 1 of l2; both lines are item-1 at 300, hence one entry of 2.
TEST_F(RefundLookups, CountOnlyCompletedReturnsOfTheSaleAndLinkBothWays) {
  auto& db = DB();
  const auto& c = ctx_;
  struct Case {
    std::string name;
    std::function<std::string()> got;
    std::string want;
  } cases[] = {
      {"quantities per key: l1 and l2 share one pool, the unmatched variant line counts",
       [&] { return Show(repo_.ReturnedQuantities(c, db, "s1")); },
       R"({"item-1||300": 2, "|v1|500|takeaway": 1})"},
      {"line discounts per key", [&] { return Show(repo_.ReturnedLineDiscounts(c, db, "s1")); },
       R"({"item-1||300": 30, "|v1|500|takeaway": 0})"},
      {"quantities per original line leave the unmatched line out",
       [&] { return Show(repo_.ReturnedQuantitiesByOriginalLine(c, db, "s1")); }, R"({"l1": 1, "l2": 1})"},
      {"line discounts per original line",
       [&] { return Show(repo_.ReturnedLineDiscountsByOriginalLine(c, db, "s1")); }, R"({"l1": 30, "l2": 0})"},
      {"service charge: r1's 20, r2 carried none",
       [&] { return Show(repo_.RefundedServiceChargeTotal(c, db, "s1")); }, "20"},
      {"charges per key, rows of one key added",
       [&] { return Show(repo_.RefundedChargeTotalsByKey(c, db, "s1")); },
       R"({"bag": 10, "service_charge": 20})"},
      {"paid back in all, with the sale's discount in it",
       [&] { return Show(repo_.ReturnedSaleTotals(c, db, "s1")); }, "discount 15, total 570"},
      {"returns of every status, oldest first", [&] { return Show(repo_.ReturnReceiptsFor(c, db, "s1")); },
       R"(["R-r1", "R-r3", "R-r2", "R-r4"])"},
      {"original of a return", [&] { return Show(repo_.OriginalSaleIDFor(c, db, "r3")); }, "s1"},
      {"original receipt of a return", [&] { return Show(repo_.OriginalReceiptFor(c, db, "r5")); }, "000000002"},
      {"an ordinary sale has no original", [&] { return Show(repo_.OriginalSaleIDFor(c, db, "s1")); }, ""},
      {"nor an original receipt", [&] { return Show(repo_.OriginalReceiptFor(c, db, "s1")); }, "(none)"},
      {"no returns: no quantities", [&] { return Show(repo_.ReturnedQuantities(c, db, "s3")); }, "{}"},
      {"no returns: no line discounts by line",
       [&] { return Show(repo_.ReturnedLineDiscountsByOriginalLine(c, db, "s3")); }, "{}"},
      {"no returns: no service charge", [&] { return Show(repo_.RefundedServiceChargeTotal(c, db, "s3")); }, "0"},
      {"no returns: no charges", [&] { return Show(repo_.RefundedChargeTotalsByKey(c, db, "s3")); }, "{}"},
      {"no returns: nothing paid back", [&] { return Show(repo_.ReturnedSaleTotals(c, db, "s3")); },
       "discount 0, total 0"},
      {"no returns: no receipts", [&] { return Show(repo_.ReturnReceiptsFor(c, db, "s3")); }, "[]"},
      {"another sale's return is its own", [&] { return Show(repo_.ReturnedQuantities(c, db, "s2")); },
       R"({"item-1||300": 1})"},
      {"a known receipt", [&] { return Show(repo_.ReceiptExists(c, db, "R-r4")); }, "true"},
      {"an unknown receipt", [&] { return Show(repo_.ReceiptExists(c, db, "999")); }, "false"},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.got(), cs.want) << cs.name;
}

TEST_F(RefundLookups, TwoCompletedReturnsOfOneLineAddUp) {
  Return("r6", "s1", "10:40", 0);
  // A fresh Line with the id l1 is enough, since the look-ups go by item, price and the original
  // line's id. It adds 1 unit and 30 off: l1 goes from 1 to 2, its key from 2 to 3, and both
  // discounts from 30 to 60.
  Lines({Returned("r6-1", "r6", Line("l1", "s1", 1), 1, 30)});
  EXPECT_EQ(Show(repo_.ReturnedQuantitiesByOriginalLine(ctx_, DB(), "s1")), R"({"l1": 2, "l2": 1})");
  EXPECT_EQ(Show(repo_.ReturnedLineDiscountsByOriginalLine(ctx_, DB(), "s1")), R"({"l1": 60, "l2": 0})");
  EXPECT_EQ(Show(repo_.ReturnedQuantities(ctx_, DB(), "s1")), R"({"item-1||300": 3, "|v1|500|takeaway": 1})");
  EXPECT_EQ(Show(repo_.ReturnedLineDiscounts(ctx_, DB(), "s1")), R"({"item-1||300": 60, "|v1|500|takeaway": 0})");
}

TEST_F(RefundLookups, FailuresNameTheLookUp) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  struct Case {
    std::function<std::string()> got;
    std::string prefix;
  } cases[] = {
      {[&] { return Show(repo_.ReturnedQuantities(ctx, DB(), "s1")); }, "error: returned quantities: "},
      {[&] { return Show(repo_.ReturnedLineDiscounts(ctx, DB(), "s1")); }, "error: returned line discounts: "},
      {[&] { return Show(repo_.ReturnedQuantitiesByOriginalLine(ctx, DB(), "s1")); },
       "error: returned quantities by original line: "},
      {[&] { return Show(repo_.ReturnedLineDiscountsByOriginalLine(ctx, DB(), "s1")); },
       "error: returned line discounts by original line: "},
      {[&] { return Show(repo_.RefundedServiceChargeTotal(ctx, DB(), "s1")); },
       "error: refunded service charge total: "},
      {[&] { return Show(repo_.RefundedChargeTotalsByKey(ctx, DB(), "s1")); }, "error: refunded charge totals: "},
      {[&] { return Show(repo_.ReturnedSaleTotals(ctx, DB(), "s1")); }, "error: returned sale totals: "},
      {[&] { return Show(repo_.OriginalSaleIDFor(ctx, DB(), "r1")); }, "error: original sale id: "},
      {[&] { return Show(repo_.OriginalReceiptFor(ctx, DB(), "r1")); }, "error: original receipt: "},
      {[&] { return Show(repo_.ReturnReceiptsFor(ctx, DB(), "s1")); }, "error: return receipts: "},
      {[&] { return Show(repo_.ReceiptExists(ctx, DB(), "R-r1")); }, "error: receipt exists: "},
  };
  for (const auto& cs : cases) {
    auto got = cs.got();
    // Only the start is compared, as the text after it comes from the failed query.
    EXPECT_TRUE(got.starts_with(cs.prefix)) << got;
  }
}

}  // namespace
}  // namespace cv::sales
