/*
 * Checks CompleteSale by writing sales to a test database and reading them back through the
 * repositories and plain SQL, so that rows, stock, numbers and audit entries are compared as
 * stored. The Completion fixture seeds users, registers, items and balances, and its Cash sale is
 * the base that many cases alter before completing it. Three seams set through
 * setCompletionSeamsForTest take over the receipt number draw, the display number draw and a hook
 * at the write steps; they stay set until replaced. The SaleMoney tests need no database: they
 * call PriceSale and the payment helpers directly.
 */
#include "internal/pos/sales.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "internal/dbtest/log_capture.h"
#include "internal/pos/sales_testing.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/order_status_repo.h"
#include "internal/sales/sales_repo.h"
#include "tests/support/money.h"

namespace cv::pos {
namespace {

using testsupport::M;

// Prices are in minor units and the rate in basis points, so the default 2000 is 20 %. A variant
// line is made by setting VariantID on the result.
SaleLineInput Line(std::string item, double qty, int64_t price, int64_t rate = 2000) {
  SaleLineInput l;
  l.ItemID = std::move(item);
  l.Name = "Flat White";
  l.SKU = "FW";
  l.Qty = qty;
  l.UnitPrice = M(price);
  l.TaxRateBasisPoints = rate;
  l.LocationID = "loc_main";
  return l;
}

// Change and tip stay zero, so the leg counts in full towards the sale. Replacing a payment with a
// fresh Pay also drops the change that Cash worked out.
PaymentInput Pay(std::string method, int64_t amount) {
  PaymentInput p;
  p.MethodID = std::move(method);
  p.Amount = M(amount);
  return p;
}

// Fixture for tests that write sales. The balances to reckon with are 10 of item-1 (inv-1) and 5
// of var-1 (inv-2); item-3 is untracked and has none.
class Completion : public sales::salestest::SalesTest {
 protected:
  // The base SetUp comes first because the inserts need its database. The roles matter: ann is a
  // cashier and may sell only as herself, max is a manager and may sell for her, and old is
  // inactive and is refused as a cashier.
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name, role, is_active) VALUES "
         "('ann', 'ann', 'Ann', 'cashier', 1), ('max', 'max', 'Max', 'manager', 1), "
         "('old', 'old', 'Old', 'cashier', 0)");
    Exec("INSERT INTO registers (id, name) VALUES ('r1', 'Front'), ('r2', 'Back')");
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-2', 'Cake', 250)");
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('item-3', 'Service', 0, 1)");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('var-1', 'item-2', 'Large', 300)");
    Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-1', 'item-1', 'loc_main', 10)");
    Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('inv-2', 'var-1', 'loc_main', 5)");
  }
  // Seam lambdas capture locals of the test by reference, and these are gone once its body
  // returns. A seam left set would be called by the next test's sale with dangling references.
  void TearDown() override { setCompletionSeamsForTest({}, {}, {}); }

  // Comes to 750, tax included: 2 x 300 at 20 % and 1 x 150 at 0 %. Change is what was paid less
  // 750, so Cash(1000) gives back 250. A test that alters what the sale comes to must also set the
  // change or replace the payment, or the cover check refuses it.
  SaleInput Cash(int64_t paid = 1000) {
    SaleInput in;
    in.RegisterID = "r1";
    in.CashierID = "ann";
    in.ActorID = "ann";
    in.TaxInclusive = true;
    in.Lines = {Line("item-1", 2, 300), Line("item-3", 1, 150, 0)};
    in.Payments = {Pay("cash", paid)};
    in.Payments[0].ChangeGiven = M(paid - 750);
    return in;
  }
  // A sale that cannot be read is a non-fatal failure and answers an empty detail, so the test
  // runs on. Callers therefore assert the size of Lines or Payments before they index into them.
  sales::SaleDetail Detail(const std::string& id) {
    auto d = sales::SaleDetailRepo().GetSaleDetailByID(ctx_, DB(), id);
    EXPECT_TRUE(d && *d) << (d ? "not found" : d.error().message());
    return d && *d ? **d : sales::SaleDetail{};
  }
  // A balance that cannot be read answers -1, a value no test here expects, so a missing row fails
  // the comparison.
  double Stock(std::string_view inv) {
    auto q = fx_->db().QueryRow(ctx_, "SELECT quantity FROM inventory WHERE id = ?", inv).Get<double>();
    return q.value_or(-1);
  }
  // Rows of every table a completion writes, and the number series.
  std::string Footprint() {
    // Tables are compared by row count, but stock by its quantities: a sale changes an existing
    // balance in place, which a count would not show.
    std::string out;
    for (const char* t : {"sales", "sale_lines", "sale_line_modifiers", "sale_discounts", "sale_charges",
                          "age_verifications", "payments", "stock_movements", "sale_links", "audit_log",
                          "vouchers", "voucher_transactions", "number_series"}) {
      out += std::string(t) + "=" + std::to_string(Count(std::string("SELECT COUNT(*) FROM ") + t)) + " ";
    }
    return out + "stock=" + Text("SELECT group_concat(quantity) FROM inventory ORDER BY id");
  }
};

// Follows one sale with a discount on a line and another on the whole sale through the tables it
// is written to.
TEST_F(Completion, CashSaleIsReadBackWhole) {
  auto in = Cash();
  in.Lines[0].LineDiscount = M(50);
  in.Lines[0].Modifiers = {{"g1", "o1", "Milk", "Oat", 0}};
  in.Discount = M(100);
  in.Payments[0].ChangeGiven = M(1000 - 600);
  in.Note = "regular";
  auto id = CompleteSale(ctx_, fx_->db(), in);
  ASSERT_TRUE(id) << id.error();

  auto d = Detail(*id);
  EXPECT_EQ(d.ReceiptNo, "000000001");
  EXPECT_EQ(d.DisplayNo, "1");
  EXPECT_EQ(d.Status, "completed");
  EXPECT_EQ(d.SaleType, "sale");
  EXPECT_EQ(d.TenderType, "cash");
  EXPECT_EQ(d.Currency, "GBP");
  EXPECT_EQ(d.CashierID, "ann");
  EXPECT_EQ(d.RegisterID, "r1");
  // 2 x 300 - 50 + 150, less 100 off the sale; tax is in the price.
  EXPECT_EQ(d.Subtotal, 700);
  EXPECT_EQ(d.DiscountTotal, 100);
  EXPECT_EQ(d.Total, 600);
  // On 550 at 20 % less its 79 share of the discount: 471 holds 78 of tax
  // (its net of 392.5 rounds to 393).
  EXPECT_EQ(d.TaxTotal, 78);
  ASSERT_EQ(d.Lines.size(), 2u);
  EXPECT_EQ(d.Lines[0].ItemID, "item-1");
  EXPECT_EQ(d.Lines[0].Qty, 2);
  EXPECT_EQ(d.Lines[0].LineDiscount, 50);
  // The line's tax is taken before the sale discount: 550 at 20 % has a net of 458.33, rounded to
  // 458, which leaves 92. The sale's own 78 is after the discount, so line taxes need not add up
  // to it.
  EXPECT_EQ(d.Lines[0].TaxAmount, 92);
  EXPECT_EQ(d.Lines[0].Modifiers, std::vector<std::string>{"Oat"});
  EXPECT_EQ(d.Lines[1].ItemID, "item-3");
  ASSERT_EQ(d.Payments.size(), 1u);
  EXPECT_EQ(d.Payments[0].Method, "cash");
  EXPECT_EQ(d.Payments[0].Amount, 1000);
  EXPECT_EQ(d.Payments[0].ChangeGiven, 400);

  EXPECT_EQ(Stock("inv-1"), 8) << "the tracked line takes its stock";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 1) << "the untracked line moves none";
  // One row for the 50 off the line and one for the 100 off the sale.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_discounts"), 2);
  EXPECT_EQ(Text("SELECT actor_id || '/' || action FROM audit_log WHERE entity_type = 'sale'"), "ann/complete");
  auto audit = nlohmann::json::parse(Text("SELECT data_json FROM audit_log WHERE entity_type = 'sale'"));
  EXPECT_EQ(audit["total"], 600);
  EXPECT_EQ(audit["tender"], "cash");
  EXPECT_EQ(audit["sync"], "synced");
  // The sale's note is what the audit entry carries as its reason.
  EXPECT_EQ(audit["reason"], "regular");

  auto next = Cash();
  auto second = CompleteSale(ctx_, fx_->db(), next);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(Detail(*second).ReceiptNo, "000000002");
}

TEST_F(Completion, AFullOrderBlockIsToldOnceARun) {
  // Every order number of the main till on an open order; 40 waits longest.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
       "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, display_no, order_status) "
       "SELECT 'open-' || i, 'X' || i, 1, 1, CASE WHEN i = 40 THEN '2026-03-14T06:00:00Z' ELSE "
       "'2026-03-14T09:00:00Z' END, CAST(i AS TEXT), 'preparing' FROM n");
  Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) SELECT 'l-' || id, id, 1, 'item-1', 'Item', 1, 1, 0, 0, 1, 1 "
       "FROM sales WHERE id LIKE 'open-%'");
  // Must be in place before the first sale, as that is the one whose warning is logged.
  dbtest::LogCapture log;
  auto in = Cash();
  auto first = CompleteSale(ctx_, fx_->db(), in);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(Detail(*first).DisplayNo, "40");
  auto again = Cash();
  auto second = CompleteSale(ctx_, fx_->db(), again);
  ASSERT_TRUE(second) << second.error();
  auto warned = log.Matching("order numbers: all 99 numbers of this till's block are on open orders; reusing the oldest");
  // The second sale finds the block just as full, since the first one now holds 40 itself, yet it
  // adds no second warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("(40)"), std::string::npos) << warned[0];
}

// Collected orders give their numbers back: five rounds of the main till's
// block of 99, and every draw finds a free number in turn.
TEST_F(Completion, CollectedOrdersNeverFillTheOrderBlock) {
  std::vector<bool> reused;
  // Draws the display number as the repository does and notes whether it had to reuse one still
  // held. The order is set to collected before the next sale, so no draw should need to.
  setCompletionSeamsForTest({},
                            [&](const Context& ctx, db::Tx& tx) -> Result<std::string> {
                              auto d = sales::SalesRepo().DrawDisplayNo(ctx, tx);
                              if (!d) return Fail(d.error());
                              reused.push_back(d->ReusedHeld);
                              return d->Number;
                            },
                            {});
  dbtest::LogCapture log;
  for (int i = 0; i < 500; ++i) {
    auto in = Cash();
    // 500 sales of two units each go far beyond the 10 in stock, hence the negative stock allowed
    // above.
    in.AllowNegativeInventory = true;
    auto id = CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << i << ": " << id.error();
    Exec("UPDATE sales SET order_status = 'collected' WHERE id = ?", *id);
    // The edges of the cycle: sale 98 (from 0) takes number 99, sale 99 starts again at 1, and
    // sale 499 takes 5, as 499 % 99 is 4.
    if (i == 98 || i == 99 || i == 499) {
      EXPECT_EQ(Detail(*id).DisplayNo, std::to_string(i % 99 + 1)) << i;
    }
  }
  // One draw per sale also shows that no sale had to be tried again.
  ASSERT_EQ(reused.size(), 500u);
  EXPECT_EQ(std::count(reused.begin(), reused.end(), true), 0) << "a draw found the block full";
  EXPECT_TRUE(log.Matching("reusing the oldest").empty());
}

// A till whose orders nobody collects: after 99 open orders each sale takes
// the number of the oldest, which leaves the board, so the board never shows
// one number twice.
TEST_F(Completion, UncollectedOrdersNeverShowANumberTwice) {
  for (int i = 0; i < 150; ++i) {
    auto in = Cash();
    in.AllowNegativeInventory = true;
    auto id = CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << i << ": " << id.error();
    // From i = 99 the number wanted is 1 again: the first order is the oldest still open and gives
    // its number up.
    EXPECT_EQ(Detail(*id).DisplayNo, std::to_string(i % 99 + 1)) << i;
  }
  // The limit of 500 is well above the 150 sales written, so it cannot hide a number shown twice.
  auto board = sales::OrderStatusRepo().ListRecentOrders(ctx_, fx_->db(), 500);
  ASSERT_TRUE(board) << board.error();
  std::set<std::string> shown;
  for (const auto& o : *board) EXPECT_TRUE(shown.insert(o.DisplayNo).second) << o.DisplayNo << " shown twice";
  EXPECT_EQ(shown.size(), 99u);
}

// Every balance a sale moves, whether the shop checks the sale against its
// stock (and reads the balances first) or may sell beyond it: a key with a
// balance moves by the sale's lines of it together, a key without one gets
// one, and an untracked item none.
TEST_F(Completion, ASaleMovesEachBalanceOnceWhetherItIsCheckedOrNot) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('item-4', 'Jam', 200)");
  for (bool allow_negative : {false, true}) {
    SCOPED_TRACE(allow_negative ? "selling beyond stock allowed" : "checked against stock");
    Exec("UPDATE inventory SET quantity = 10 WHERE id = 'inv-1'");
    Exec("UPDATE inventory SET quantity = 5 WHERE id = 'inv-2'");
    // The first round leaves a balance for item-4. Without this the second round would not show
    // that a key without a balance gets one.
    Exec("DELETE FROM inventory WHERE id NOT IN ('inv-1', 'inv-2')");
    SaleInput in = Cash(2000);
    in.AllowNegativeInventory = allow_negative;
    // Comes to 1950: 600 + 150 + 300 + 300 + 600. item-1 is on two lines on purpose, 2 and 1,
    // which take its balance from 10 to 7.
    in.Lines = {Line("item-1", 2, 300), Line("item-3", 1, 150, 0), Line("item-1", 1, 300), Line("", 1, 300),
                Line("item-4", 3, 200)};
    // With both ids set the line is reduced to its variant, so the stock comes from var-1 and not
    // from item-2.
    in.Lines[3].VariantID = "var-1";
    in.Lines[3].ItemID = "item-2";
    in.Payments[0].ChangeGiven = M(2000 - 1950);
    if (!allow_negative) {
      // Jam has no balance: a checked shop cannot sell it until one is kept.
      Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-4', 'item-4', 'loc_main', 3)");
    }
    auto id = CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(Stock("inv-1"), 7) << "two lines of one item move its balance by both";
    EXPECT_EQ(Stock("inv-2"), 4);
    EXPECT_EQ(Text("SELECT group_concat(quantity) FROM inventory WHERE item_id = 'item-4'"), allow_negative ? "-3.0" : "0.0")
        << "a key without a balance gets one";
    EXPECT_EQ(Text("SELECT COUNT(*) FROM inventory WHERE item_id = 'item-3'"), "0") << "an untracked item keeps none";
    // Balances are moved per key but movements are written per line: five lines less the untracked
    // one give 4, two of them for item-1.
    EXPECT_EQ(Text(fmt::format("SELECT COUNT(*) FROM stock_movements sm JOIN sale_lines sl ON sl.id = sm.sale_line_id "
                               "WHERE sl.sale_id = '{}'",
                               *id)),
              "4");
  }
}

TEST_F(Completion, SplitCashAndCardSale) {
  SaleInput in = Cash();
  // The line's own price counts, not the 300 stored for var-1: 400 + 600 make the total of 1000.
  in.Lines = {Line("item-1", 1, 400), Line("", 1, 600)};
  in.Lines[1].VariantID = "var-1";
  in.Lines[1].ItemID = "item-2";  // reduced to its variant
  // The legs cover the total exactly once the change is off: 700 + 500 - 200 = 1000.
  in.Payments = {Pay("card", 700), Pay("cash", 500)};
  in.Payments[0].MaskedPAN = "************4242";
  in.Payments[0].AuthCode = "A1B2";
  in.Payments[0].TipAmount = M(0);
  in.Payments[1].ChangeGiven = M(200);
  auto id = CompleteSale(ctx_, fx_->db(), in);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(in.Lines[1].ItemID.empty()) << "the caller sees the variant line reduced";

  auto d = Detail(*id);
  EXPECT_EQ(d.TenderType, "split");
  EXPECT_EQ(d.Total, 1000);
  ASSERT_EQ(d.Payments.size(), 2u);
  EXPECT_EQ(d.Payments[0].Method, "card");
  EXPECT_EQ(d.Payments[0].MaskedPAN, "************4242");
  EXPECT_EQ(d.Payments[0].AuthCode, "A1B2");
  EXPECT_EQ(d.Payments[1].Method, "cash");
  EXPECT_EQ(d.Payments[1].ChangeGiven, 200);
  ASSERT_EQ(d.Lines.size(), 2u);
  EXPECT_EQ(d.Lines[1].VariantID, "var-1");
  EXPECT_EQ(d.Lines[1].ItemID, "");
  EXPECT_EQ(Stock("inv-1"), 9);
  EXPECT_EQ(Stock("inv-2"), 4);
}

// Each case spoils one thing in a sale that would otherwise go through, and the whole message is
// compared, so a refusal for another reason fails the test.
TEST_F(Completion, RefusalsWriteNothing) {
  auto with = [&](auto change) {
    SaleInput in = Cash();
    change(in);
    return in;
  };
  struct Case {
    std::string name;
    SaleInput in;
    std::string want;
  } cases[] = {
      {"no lines", with([](SaleInput& in) { in.Lines.clear(); }), "sale requires at least one line or voucher issue"},
      {"short", with([](SaleInput& in) { in.Payments = {Pay("cash", 700)}; }), "payments (700) do not cover total (750)"},
      {"foreign leg", with([](SaleInput& in) { in.Payments[0].Currency = "JPY"; }),
       "payment 1 currency \"JPY\" is not the sale's currency \"GBP\""},
      {"two lines of one item beyond the shelf",
       with([](SaleInput& in) {
         // Either line alone fits the 10 in stock, but together they need 12, so the need must be
         // summed per item and location before it is checked. The 1200 paid matches the lines,
         // which leaves stock as the cause.
         in.Lines = {Line("item-1", 6, 100), Line("item-1", 6, 100)};
         in.Payments = {Pay("cash", 1200)};
       }),
       "insufficient stock for item item-1 at location loc_main (have 10.00, need 12.00)"},
      {"unmasked card", with([](SaleInput& in) { in.Payments[0].MaskedPAN = "4242424242424242"; }),
       "masked_pan must show at most the last 4 digits (got a value that looks like an unmasked PAN)"},
      {"no actor", with([](SaleInput& in) { in.ActorID.clear(); }), "actor_id required"},
      {"inactive cashier", with([](SaleInput& in) { in.CashierID = "old"; }),
       "cashier \"old\" is not an active user"},
      {"unknown cashier", with([](SaleInput& in) { in.CashierID = "ghost"; }),
       "cashier \"ghost\" is not an active user"},
      {"cashier without the right",
       with([](SaleInput& in) {
         // Both users are active, so what is refused here is ann's right to record a sale for
         // somebody else.
         in.ActorID = "ann";
         in.CashierID = "max";
       }),
       "user \"ann\" may not record a sale for cashier \"max\""},
      {"voucher paying for itself",
       with([](SaleInput& in) {
         // The voucher sold adds 500 to the 750 of goods, so the 1250 leg covers the sale and the
         // refusal is about the voucher itself. The blanks around the number show that it is
         // trimmed before it is compared.
         in.VoucherIssues = {{"V9", "", M(500), "", 0, false}};
         in.Payments = {Pay("voucher", 1250)};
         in.Payments[0].VoucherID = " V9 ";
       }),
       "payment 1: voucher \"V9\" is issued in this same sale and cannot also pay for it"},
  };
  // Taken once for the whole table: a row left behind by any of the refusals shows in the
  // comparison after the loop.
  const std::string before = Footprint();
  for (auto& c : cases) {
    auto id = CompleteSale(ctx_, fx_->db(), c.in);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(Footprint(), before);

  // The permitted counterpart: max records a sale for ann. The audit entry names max as the actor
  // while the sale stays ann's.
  auto managed = Cash();
  managed.ActorID = "max";
  managed.CashierID = "ann";
  auto ok = CompleteSale(ctx_, fx_->db(), managed);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(Text("SELECT actor_id FROM audit_log WHERE entity_id = '" + *ok + "'"), "max");
  EXPECT_EQ(Detail(*ok).CashierID, "ann");
}

// Makes the sale fail at one write step after another, then completes the same input with the hook
// removed.
TEST_F(Completion, AFailureAtAnyWriteLeavesNoTrace) {
  postest::ScopedStoreVoucherLedger ledger;
  // The first sale takes 2 and the eleven repeated sales 1 each, 13 units in all, more than the 10
  // seeded.
  Exec("UPDATE inventory SET quantity = 100 WHERE id = 'inv-1'");
  Exec("INSERT INTO vouchers (id, original_amount, balance) VALUES ('GIFT-1', 100000, 100000)");
  Exec("INSERT INTO voucher_transactions (id, voucher_id, type, amount) VALUES ('t0', 'GIFT-1', 'issue', 100000)");
  auto original = Cash();
  auto first = CompleteSale(ctx_, fx_->db(), original);
  ASSERT_TRUE(first) << first.error();

  // Every kind of row: a charge, an age check, a modifier, both discounts,
  // stock, a voucher sold, a card leg and a voucher leg.
  auto full = [] {
    SaleInput in;
    in.RegisterID = "r1";
    in.CashierID = in.ActorID = "ann";
    in.TaxInclusive = true;
    in.Lines = {Line("item-1", 1, 1000)};
    in.Lines[0].LineDiscount = M(100);
    in.Lines[0].Modifiers = {{"g1", "o1", "Size", "Large", 0}};
    in.Discount = M(100);
    // The sale comes to 1380: 1000 less 100 on the line and 100 on the sale, plus this charge of
    // 80 and the 500 voucher sold.
    in.Charges = {{"service_charge", "Service", M(80), 0, "net_lines"}};
    in.AgeChecks = {{"item-1", "Flat White", "accepted", ""}};
    in.VoucherIssues = {{"", "For Sam", M(500), "", 0, false}};
    // After the card's 380 exactly 1000 is outstanding. A voucher leg may not exceed that, so a
    // change to the amounts above must be carried through to both legs.
    in.Payments = {Pay("card", 380), Pay("voucher", 1000)};
    in.Payments[1].VoucherID = "GIFT-1";
    return in;
  };
  // Gives back one of the two item-1 units sold by the first sale. Cash's payment is replaced
  // because its change was worked out for 750.
  auto refund = [&] {
    SaleInput in = Cash();
    in.SaleType = "return";
    in.OriginalSaleID = *first;
    in.Lines = {Line("item-1", 1, 300)};
    in.Payments = {Pay("cash", 300)};
    return in;
  };
  struct Case {
    std::string step;
    bool is_return;
  } cases[] = {{"sale", false},     {"charges", false},  {"age_checks", false}, {"lines", false},
               {"modifiers", false}, {"discounts", false}, {"stock", false},     {"vouchers", false},
               {"payments", false},  {"redemptions", false}, {"audit", false},  {"sale_link", true}};
  std::set<std::string> reached;
  for (const auto& c : cases) {
    // Taken anew for each step, because the repeat at the end of the previous round did write its
    // rows.
    const std::string before = Footprint();
    // Records the steps as they come and fails at the one named by the case; the earlier steps of
    // the sale have gone through by then and must be undone.
    setCompletionSeamsForTest({}, {}, [&](std::string_view step) -> Status {
      reached.insert(std::string(step));
      if (step == c.step) return Fail(Error("injected at " + c.step));
      return Ok();
    });
    auto in = c.is_return ? refund() : full();
    auto failed = CompleteSale(ctx_, fx_->db(), in);
    ASSERT_FALSE(failed) << c.step;
    EXPECT_EQ(failed.error().message(), "injected at " + c.step);
    EXPECT_EQ(Footprint(), before) << c.step;
    EXPECT_EQ(in.Lines.size(), 1u) << "the caller's sale stays whole";
    setCompletionSeamsForTest({}, {}, {});
    // Uses the very input that failed, which shows that a failed attempt leaves it fit to be sent
    // again.
    auto again = CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(again) << c.step << ": " << again.error();
  }
  for (const auto& c : cases) EXPECT_TRUE(reached.count(c.step)) << c.step << " never written";
  // Numbers drawn by the failed attempts must not lead to one being given out twice.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT receipt_no) FROM sales"), Count("SELECT COUNT(*) FROM sales"));
}

TEST_F(Completion, ReceiptNumberConflicts) {
  auto taken = Cash();
  taken.ReceiptNo = "000000007";
  ASSERT_TRUE(CompleteSale(ctx_, fx_->db(), taken));
  int draws = 0;
  // Hands out a number that is already stored, however often it is asked.
  auto clash = [&](const Context&, db::Tx&) -> Result<std::string> {
    ++draws;
    return std::string("000000007");
  };
  setCompletionSeamsForTest(clash, {}, {});
  auto in = Cash();
  auto failed = CompleteSale(ctx_, fx_->db(), in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "insert sale: unable to allocate receipt number");
  // The draw is tried five times before the sale is given up.
  EXPECT_EQ(draws, 5);

  // One clash, then the series seeded again from the stored receipts.
  draws = 0;
  setCompletionSeamsForTest(
      [&](const Context& ctx, db::Tx& tx) -> Result<std::string> {
        if (draws++ == 0) return std::string("000000007");
        return sales::SalesRepo().NextReceiptNo(ctx, tx);
      },
      {}, {});
  auto retried = CompleteSale(ctx_, fx_->db(), in);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(Detail(*retried).ReceiptNo, "000000008");

  // The seam still set hands out free numbers by now, as draws is past 0. A sale that quietly drew
  // a new number would therefore succeed and fail this test.
  auto own = Cash();
  own.ReceiptNo = "000000007";
  auto dup = CompleteSale(ctx_, fx_->db(), own);
  ASSERT_FALSE(dup) << "a number the caller chose is not replaced";
  EXPECT_NE(dup.error().message().find("receipt_no"), std::string::npos) << dup.error();
}

// Completes sales from two threads on one database to show that numbers and stock hold up when
// sales overlap.
TEST_F(Completion, TwoRegistersCompleteAtOnce) {
  Exec("UPDATE inventory SET quantity = 1000 WHERE id = 'inv-1'");
  constexpr int kSales = 20;
  std::atomic<int> failures{0};
  auto till = [&](std::string reg) {
    for (int i = 0; i < kSales; ++i) {
      auto in = Cash();
      in.RegisterID = reg;
      if (!CompleteSale(ctx_, fx_->db(), in)) ++failures;
    }
  };
  std::thread a(till, "r1"), b(till, "r2");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 2 * kSales);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT receipt_no) FROM sales"), 2 * kSales);
  // Forty distinct numbers with 40 as the highest leave no gap. MAX compares text here, which
  // works because the numbers are padded with zeros to one width.
  EXPECT_EQ(Text("SELECT MAX(receipt_no) FROM sales"), "000000040");
  // Holds while the sales stay within the block of 99 display numbers; a kSales of 50 or more
  // would make them repeat.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT display_no) FROM sales"), 2 * kSales);
  // Each sale takes 2 of item-1, so 40 sales take 80 and leave 920. A lost update would leave
  // more.
  EXPECT_EQ(Stock("inv-1"), 1000 - 2 * 2 * kSales);
  for (const char* reg : {"r1", "r2"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM sales WHERE register_id = '") + reg + "'"), kSales);
  }
}

TEST_F(Completion, ReturnsFollowTheRefundedSalesTakeaway) {
  auto sold = Cash();
  sold.Lines = {Line("", 1, 300), Line("item-1", 1, 300)};
  sold.Lines[0].VariantID = "var-1";
  sold.Lines[0].OrderType = "takeaway";
  sold.Payments = {Pay("cash", 600)};
  auto id = CompleteSale(ctx_, fx_->db(), sold);
  ASSERT_TRUE(id) << id.error();
  auto ret = Cash();
  ret.SaleType = "return";
  ret.OriginalSaleID = *id;
  // The return names no order types and gives item-2 beside the variant, while the sale's line
  // named the variant alone. It must still be matched to that line to take over its takeaway.
  ret.Lines = {Line("item-2", 1, 300), Line("item-1", 1, 300)};
  ret.Lines[0].VariantID = "var-1";
  ret.Payments = {Pay("cash", 600)};
  auto r = CompleteSale(ctx_, fx_->db(), ret);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ret.Lines[0].OrderType, "takeaway");
  EXPECT_EQ(ret.Lines[1].OrderType, "");
  // One line is takeaway and the other eat-in, so the sale as a whole is neither.
  EXPECT_EQ(Detail(*r).OrderType, "mixed");
  EXPECT_EQ(Stock("inv-2"), 5) << "a return puts the stock back";
  EXPECT_EQ(Text("SELECT action FROM audit_log WHERE entity_id = '" + *r + "'"), "refund");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_links WHERE sale_id = '" + *r + "'"), 1);
}

TEST(SaleMoney, TotalsAndCover) {
  auto sale = [](std::vector<SaleLineInput> lines, std::vector<VoucherIssueInput> vouchers = {}) {
    SaleInput in;
    in.TaxInclusive = true;
    in.Lines = std::move(lines);
    in.VoucherIssues = std::move(vouchers);
    return in;
  };
  // 0.5 x 199 is 99.5, which rounds up to 100.
  auto half = PriceSale(sale({Line("i", 0.5, 199)}));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->Subtotal, M(100));
  // 3 x 333 is 999, so a line discount of 1000 would take the line below zero.
  auto over = sale({Line("i", 3, 333)});
  over.Lines[0].LineDiscount = M(1000);
  ASSERT_FALSE(PriceSale(over));
  EXPECT_EQ(PriceSale(over).error().message(), "invalid line discount for item i");
  // A voucher with an empty purpose is not goods and bears no tax yet: its 500 goes to
  // VoucherIssueTotal. The single-purpose one is taxed when sold: 300 with 20 % included is 250
  // net and 50 of tax.
  auto vouchers = PriceSale(sale({}, {{"A", "", M(500), "", 0, false}, {"B", "", M(300), "single_purpose", 2000, false}}));
  ASSERT_TRUE(vouchers);
  EXPECT_EQ(vouchers->Subtotal, M(300)) << "only the single-purpose voucher is goods";
  EXPECT_EQ(vouchers->VoucherIssueTotal, M(500));
  EXPECT_EQ(vouchers->Total, M(800));
  EXPECT_EQ(vouchers->TaxTotal, M(50));

  // A leg counts for its amount less change and tip: 1000 - 300 covers 700, and a tip of 50 brings
  // it down to 650. With ignore_tips set the tip is not taken off.
  auto leg = Pay("cash", 1000);
  leg.ChangeGiven = M(300);
  EXPECT_TRUE(checkCoverage({leg}, M(700), false));
  leg.TipAmount = M(50);
  EXPECT_EQ(checkCoverage({leg}, M(700), false).error().message(), "payments (650) do not cover total (700)");
  EXPECT_TRUE(checkCoverage({leg}, M(700), true));
  // A sale without payments is refused unless it comes to nothing.
  EXPECT_EQ(netPayments({}, M(5), false).error().message(), "sale requires at least one payment");
  EXPECT_TRUE(netPayments({}, M(0), false));
  // The cash leg leaves 500 of the 1000 open and the voucher would redeem 800. The legs are more
  // than enough together, but a voucher may not pay beyond what is still needed.
  auto voucher = Pay("voucher", 800);
  voucher.VoucherID = "V";
  auto err = checkCoverage({Pay("cash", 500), voucher}, M(1000), false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrVoucherRedemptionExceedsDue));
  EXPECT_NE(err.error().message().find("outstanding 500"), std::string::npos) << err.error();
  // The same number with blanks around it counts as the same voucher. The message gives the
  // positions counted from 1, and the cash leg between them is counted too.
  auto again = voucher;
  again.VoucherID = " V ";
  auto dup = DuplicateVoucherPaymentError({voucher, Pay("cash", 1), again});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrDuplicateVoucherPayment));
  EXPECT_EQ(dup.error().message(),
            "payments 1 and 3: voucher \"V\": the same voucher cannot be redeemed twice in one sale");
  // Methods are compared without regard to blanks or case, so two cash legs spelled differently
  // are still cash and not a split.
  EXPECT_EQ(deriveTenderType({}), "unknown");
  EXPECT_EQ(deriveTenderType({Pay(" Cash", 1), Pay("cash ", 1)}), "cash");
  EXPECT_EQ(deriveTenderType({Pay("cash", 1), Pay("card", 1)}), "split");
  // Spaces do not hide digits: the first shows four, the second all sixteen.
  EXPECT_TRUE(validateMaskedPAN("**** **** **** 4242"));
  EXPECT_FALSE(validateMaskedPAN("4242 4242 4242 4242"));
}

// A leg sent wrongly is refused as an invalid payment, the caller's fault,
// whatever is wrong with it; a voucher number on another method says so too.
TEST(SaleMoney, LegsSentWronglyAreInvalidPayments) {
  // Starts from a cash leg of 500 that covers the total exactly, so the one change made to it is
  // what gets refused.
  auto with = [](auto change) {
    PaymentInput p = Pay("cash", 500);
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    PaymentInput leg;
    bool voucher_misplaced = false;
  } cases[] = {
      {"no method", with([](PaymentInput& p) { p.MethodID.clear(); })},
      {"no amount", with([](PaymentInput& p) { p.Amount = M(0); })},
      {"change below zero", with([](PaymentInput& p) { p.ChangeGiven = M(-1); })},
      {"change above the amount", with([](PaymentInput& p) { p.ChangeGiven = M(501); })},
      {"a tip below zero", with([](PaymentInput& p) { p.TipAmount = M(-1); })},
      {"a tip for nobody", with([](PaymentInput& p) { p.TipRecipient = "owner"; })},
      {"a tip above what was paid", with([](PaymentInput& p) { p.TipAmount = M(501); })},
      {"a voucher number on cash", with([](PaymentInput& p) { p.VoucherID = "GS-1"; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = netPayments({c.leg}, M(500), false);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrInvalidPayment)) << got.error();
    // Compared with the flag in both directions: the misplaced voucher number must carry this
    // error as well, and the other cases must not.
    EXPECT_EQ(Is(got.error(), ErrVoucherIDNotVoucherPayment), c.voucher_misplaced) << got.error();
    EXPECT_TRUE(got.error().message().starts_with("payment 1")) << got.error();
  }
  // Short of the total is not a wrong leg: the sale is paid too little.
  EXPECT_FALSE(Is(checkCoverage({Pay("cash", 400)}, M(500), false).error(), ErrInvalidPayment));
}

}  // namespace
}  // namespace cv::pos
