/*
 * Writes sales through SalesRepo and raw SQL, reads them back through SaleDetailRepo and checks
 * both the struct and its JSON text. The fixture seeds the catalogue, user, register and table
 * rows, and WriteFullSale then adds one sale that fills nearly every optional part. The full sale
 * is compared with a golden file. Sparse sales check which keys are null, left out or written
 * empty. The last tests cover missing sales, unusable completion times and a read that fails part
 * way.
 */
#include "internal/sales/sale_detail_repo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

// The wire form of a stored sale is compared byte for byte with this file;
// CV_UPDATE_GOLDEN=1 rewrites it after a deliberate change.
// CTest names the source tree in CV_SOURCE_DIR; __FILE__ may be relative to a
// build folder that a compiler cache chose.
std::filesystem::path GoldenPath() {
  // getenv gives null when the variable is unset. The path is then relative to the working
  // directory, so the test finds its file only when run from the root of the source tree.
  const char* src = std::getenv("CV_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "internal/sales/testdata/sale_detail_full.json";
}
// Worked out during static initialisation, so CV_SOURCE_DIR has to be in the environment before
// the program starts; setting it inside a test has no effect.
const std::filesystem::path kGolden = GoldenPath();

class SaleDetailTest : public salestest::SalesTest {
 protected:
  // These rows carry the ids that WriteFullSale refers to. The display names 'Front' and 'Ann
  // Smith' come back in the provenance check, so changing them here breaks that test.
  void SetUp() override {
    SalesTest::SetUp();
    Exec(
        "INSERT INTO items (id, name, base_price) VALUES ('coffee', 'Flat White', 300), ('beans', 'Beans', 1200), "
        "('gift', 'Gift voucher', 0)");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('beans-1kg', 'beans', '1 kg', 1200)");
    Exec("INSERT INTO users (id, username, display_name) VALUES ('u-ann', 'ann', 'Ann Smith')");
    Exec("INSERT INTO registers (id, name) VALUES ('reg-1', 'Front')");
    Exec(
        "INSERT INTO tables (id, label, created_at, updated_at) VALUES "
        "('t-4', 'Table 4', '2026-03-14T09:00:00Z', '2026-03-14T09:00:00Z')");
  }

  // A sale with modifiers, discounts, charges, two payments and a voucher.
  void WriteFullSale() {
    // The headline amounts fit together: 4300 subtotal - 150 discount + 310 service charge = 4460
    // total. The tax of 717 is contained in the total and not added to it.
    InsertSaleParams p = salestest::Sale("sale-1", "R-000000042", 4460);
    p.Subtotal = 4300;
    p.DiscountTotal = 150;
    p.TaxTotal = 717;
    p.ServiceCharge = 310;
    p.ServiceChargeTaxBasisBP = 2000;
    p.VoucherIssueTotal = 2500;
    p.RegisterID = "reg-1";
    p.CashierID = "u-ann";
    p.TableID = "t-4";
    p.OrderType = "eat_in";
    p.TenderType = "split";
    p.DisplayNo = "A17";
    ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), p));

    SaleLineRow coffee = salestest::Line("line-1", "sale-1", 1, "coffee");
    // Two at 350 less the line discount of 50 make 650 after tax, which splits into 542 before tax
    // and 108 tax.
    coffee.Qty = 2;
    coffee.UnitPrice = 350;
    coffee.LineDiscount = 50;
    coffee.TaxAmount = 108;
    coffee.TotalBeforeTax = 542;
    coffee.TotalAfterTax = 650;
    coffee.SKU = "FW";
    SaleLineRow beans = salestest::Line("line-2", "sale-1", 2, "");
    // This line names a variant and no item id, unlike the other two, so the golden file also
    // covers a line known by its variant alone.
    beans.VariantID = "beans-1kg";
    beans.Name = "Beans - 1 kg";
    // A fractional quantity: 0.5 x 1200 = 600. The rate is 0, so the totals before and after tax
    // are equal.
    beans.Qty = 0.5;
    beans.UnitPrice = 1200;
    beans.TaxRateBP = 0;
    beans.TaxAmount = 0;
    beans.TotalBeforeTax = beans.TotalAfterTax = 600;
    beans.OrderType = "takeaway";
    SaleLineRow gift = salestest::Line("line-3", "sale-1", 3, "gift");
    gift.Name = "Gift voucher";
    gift.UnitPrice = gift.TotalBeforeTax = gift.TotalAfterTax = 2500;
    gift.TaxRateBP = gift.TaxAmount = 0;
    ASSERT_TRUE(sales_.InsertSaleLinesBatch(ctx_, DB(), std::vector{coffee, beans, gift}));
    ASSERT_TRUE(sales_.InsertSaleLineModifiersBatch(
        ctx_, DB(),
        std::vector<SaleLineModifierRow>{{"m-1", "line-1", "g-milk", "o-oat", "Milk", "Oat milk", 40},
                                         {"m-2", "line-1", "g-shot", "o-extra", "Shots", "Extra shot", 60}}));
    // One discount belongs to line-1 and the other, with an empty line id, to the sale as a whole.
    // Their amounts 50 + 100 give the header's DiscountTotal of 150.
    ASSERT_TRUE(sales_.InsertSaleDiscountsBatch(
        ctx_, DB(),
        std::vector<SaleDiscountRow>{{"d-1", "sale-1", "line-1", "amount", 50, 50, "regular"},
                                     {"d-2", "sale-1", "", "percent", 250, 100, "staff"}}));
    ASSERT_TRUE(sales_.InsertSaleCharges(
        ctx_, DB(), "sale-1",
        std::vector<SaleCharge>{{"service", "Service 10%", 310, 2000, ""}, {"bag", "", 10, 0, "fixed"}}));
    // The payments cover the total and the tip: 3000 by card + 2000 cash - 340 change = 4660,
    // which is 4460 + the 200 tip.
    InsertPaymentParams card = salestest::Payment("pay-card", "sale-1", "card", 3000);
    card.MaskedPAN = "************4242";
    card.AuthCode = "A1B2C3";
    card.TerminalID = "T-9";
    card.TraceID = "trace-77";
    card.Reference = "ref-1";
    card.TipAmount = 200;
    card.PaidAt = "2026-03-14T10:00:05Z";
    InsertPaymentParams cash = salestest::Payment("pay-cash", "sale-1", "cash", 2000);
    cash.ChangeGiven = 340;
    cash.TipRecipient = "house";
    // Four seconds before the card payment, although cash is inserted after it. This lets the test
    // tell an order by paid_at from the order of insertion.
    cash.PaidAt = "2026-03-14T10:00:01Z";
    ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), card));
    ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), cash));
    // The rate is a stored 0 and not NULL, which exercises the rule that a present 0 is still
    // written.
    Exec(
        "INSERT INTO vouchers (id, holder_label, purpose, issue_vat_rate_bp) VALUES "
        "('V-1001', 'For Sam', 'single_purpose', 0)");
    // This row ties the voucher to the sale. Its 2500 matches both the gift line and
    // VoucherIssueTotal.
    Exec(
        "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES "
        "('vt-1', 'V-1001', 'sale-1', 'issue', 2500)");
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure it
  // hands back an empty SaleDetail, so the caller goes on without dereferencing an empty optional.
  SaleDetail MustGet(std::string_view receipt_no) {
    auto d = repo_.GetSaleDetail(ctx_, DB(), receipt_no);
    EXPECT_TRUE(d) << d.error();
    EXPECT_TRUE(d && *d) << receipt_no;
    return d && *d ? **d : SaleDetail{};
  }
  // ordered_json keeps the keys in the order they were added, where plain json would sort them.
  // The final newline is part of the golden file, so both have to change together.
  static std::string Wire(const SaleDetail& d) { return nlohmann::ordered_json(d).dump(2) + "\n"; }

  sales::SaleDetailRepo repo_;
  sales::SalesRepo sales_;
};

TEST_F(SaleDetailTest, AFullSaleMatchesTheWireFormat) {
  WriteFullSale();
  SaleDetail d = MustGet("R-000000042");
  std::string got = Wire(d);
  // Only the exact value "1" rewrites the file. The temporary stream is closed at the end of its
  // statement, so the read below sees the whole text, and an update run compares the output with
  // itself.
  if (const char* update = std::getenv("CV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(kGolden) << got;
  }
  std::ifstream in(kGolden);
  ASSERT_TRUE(in) << kGolden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  // What callers use beyond the wire: the row ids, and the same record by id.
  ASSERT_EQ(d.Lines.size(), 3u);
  EXPECT_EQ(d.Lines[0].ID, "line-1");
  // Cash was paid at 10:00:01 and card at 10:00:05, so cash comes first despite being inserted
  // second.
  EXPECT_EQ(d.Payments.at(0).ID, "pay-cash") << "payments by paid_at";
  auto by_id = repo_.GetSaleDetailByID(ctx_, DB(), "sale-1");
  ASSERT_TRUE(by_id && *by_id);
  // The defaulted comparison covers every field, including the row ids and tax bands that the JSON
  // leaves out.
  EXPECT_EQ(**by_id, d);

  EXPECT_EQ(repo_.SaleProvenance(ctx_, DB(), "sale-1").value(), (SaleProvenance{"", "Front", "Ann Smith"}));
  EXPECT_EQ(repo_.SaleTotals(ctx_, DB(), "sale-1").value(), (SaleHeadline{"R-000000042", 4300, 717, 4460}));
  auto done = repo_.SaleCompletedAt(ctx_, DB(), "sale-1").value();
  ASSERT_TRUE(done);
  EXPECT_EQ(FormatRFC3339UTC(done->time), "2026-03-14T10:00:00Z");
}

TEST_F(SaleDetailTest, EmptyAndMissingParts) {
  // A bare sale: no lines, payments, charges or vouchers, no display number,
  // and a table that has gone.
  Exec("INSERT INTO tables (id, label, created_at, updated_at) VALUES ('t-gone', 'Patio', 'x', 'x')");
  InsertSaleParams p = salestest::Sale("bare", "R-1", 0);
  // The table row has to exist while the sale is inserted, because foreign keys are enforced. It
  // is removed only afterwards.
  p.TableID = "t-gone";
  ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), p));
  {
    // Tables are never deleted by the till; a copy from elsewhere may lack one.
    auto conn = fx_->db().Acquire(ctx_);
    ASSERT_TRUE(conn) << conn.error();
    // SQLite keeps the foreign_keys setting per connection, so all three statements run on the one
    // acquired here. With enforcement on, the delete would run into the sale that still points at
    // the table.
    for (const char* sql :
         {"PRAGMA foreign_keys = OFF", "DELETE FROM tables WHERE id = 't-gone'", "PRAGMA foreign_keys = ON"}) {
      ASSERT_TRUE(conn->Exec(ctx_, sql)) << sql;
    }
  }
  SaleDetail d = MustGet("R-1");
  auto j = nlohmann::ordered_json(d);
  EXPECT_EQ(j["display_no"], "R-1") << "the receipt number stands in";
  EXPECT_EQ(j["table_id"], "t-gone");
  EXPECT_FALSE(j.contains("table_label"));
  EXPECT_TRUE(j["lines"].is_null());
  EXPECT_TRUE(j["payments"].is_null());
  for (const char* key :
       {"charges", "voucher_issues", "register_id", "service_charge_tax_basis_bp", "voucher_issue_total"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // Unlike register_id, an empty cashier id is written as "" and not left out.
  EXPECT_EQ(j["cashier_id"], "");

  // A line without modifiers, a null tip recipient, and vouchers of each kind.
  InsertSaleParams q = salestest::Sale("more", "R-2");
  ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), q));
  ASSERT_TRUE(sales_.InsertSaleLinesBatch(ctx_, DB(), std::vector{salestest::Line("l", "more", 1)}));
  // The insert names no tip_recipient, and the detail is expected to show "employee" for it.
  Exec("INSERT INTO payments (id, sale_id, method_id, amount, paid_at) VALUES ('p', 'more', 'cash', 1000, 'x')");
  Exec(
      "INSERT INTO vouchers (id, purpose, issue_vat_rate_bp) VALUES ('multi', 'multi_purpose', NULL), "
      "('single', 'single_purpose', 1900)");
  Exec(
      "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES "
      "('a', 'multi', 'more', 'issue', 500), ('b', 'single', 'more', 'top_up', 700), "
      "('c', 'single', 'more', 'redemption', 100)");
  d = MustGet("R-2");
  j = nlohmann::ordered_json(d);
  EXPECT_TRUE(j["lines"][0]["modifiers"].is_null());
  // The quantity is a double, which the JSON library would print as 1.0; the wire form writes a
  // whole quantity as 1.
  EXPECT_EQ(j["lines"][0]["qty"].dump(), "1");
  EXPECT_FALSE(j["lines"][0].contains("order_type"));
  EXPECT_EQ(j["payments"][0]["tip_recipient"], "employee");
  // Comparing the dumped text also fixes the key order and the absence of other keys. The
  // multi-purpose issue shows no purpose, and transaction 'c' is missing because it is a
  // redemption.
  EXPECT_EQ(j["voucher_issues"].dump(),
            R"([{"voucher_id":"multi","amount":500},{"voucher_id":"single","amount":700,"top_up":true}])")
      << "a top-up of a single-purpose voucher carries no purpose or rate; redemptions are not issues";
}

TEST_F(SaleDetailTest, MissingSalesAreNoError) {
  for (auto r : {repo_.GetSaleDetail(ctx_, DB(), "nope"), repo_.GetSaleDetailByID(ctx_, DB(), "nope")}) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(repo_.SaleProvenance(ctx_, DB(), "nope").value());
  EXPECT_FALSE(repo_.SaleCompletedAt(ctx_, DB(), "nope").value());
  // The totals have no empty form, so here a missing sale is an error that callers recognise by
  // its sentinel.
  auto totals = repo_.SaleTotals(ctx_, DB(), "nope");
  ASSERT_FALSE(totals);
  EXPECT_TRUE(Is(totals.error(), db::ErrNoRows));

  WriteSale(salestest::Sale("s", "R-9"));
  // Each value is spliced in as SQL text, which is why the blank one brings its own quotes and
  // NULL has none.
  for (const char* stored : {"NULL", "'  '"}) {
    Exec(fmt::format("UPDATE sales SET completed_at = {} WHERE id = 's'", stored));
    auto r = repo_.SaleCompletedAt(ctx_, DB(), "s");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << stored;
  }
  // 11:00 at +01:00 is 10:00 UTC, and the offset of one hour is reported as 3600 seconds.
  Exec("UPDATE sales SET completed_at = '2026-03-14T11:00:00+01:00' WHERE id = 's'");
  auto at = repo_.SaleCompletedAt(ctx_, DB(), "s").value();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->offset_seconds, 3600) << "the stored offset is kept";
  // Text that is neither blank nor a time is an error, not an absent time.
  Exec("UPDATE sales SET completed_at = 'yesterday' WHERE id = 's'");
  EXPECT_TRUE(repo_.SaleCompletedAt(ctx_, DB(), "s").error().message().starts_with("parse completed_at: "));
}

TEST_F(SaleDetailTest, AFailedReadReturnsNothingOfTheRecord) {
  WriteFullSale();
  // With the table renamed, only the charges query can fail. The Result then holds the error
  // alone, so a caller never gets a sale that merely seems to have no charges.
  Exec("ALTER TABLE sale_charges RENAME TO sale_charges_gone");
  auto d = repo_.GetSaleDetail(ctx_, DB(), "R-000000042");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("get sale charges: ")) << d.error();
}

}  // namespace
}  // namespace cv::sales
