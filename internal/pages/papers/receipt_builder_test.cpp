/*
 * Takes stored sales all the way to decoded paper: a table case writes settings and a sale, has
 * the builder make a document of receipt "R-9", renders the printer's bytes, decodes them and
 * looks for texts in order and for texts that must be missing. Sales come from the fixture's
 * helpers or straight from the repository, while the tax test sells through CompleteSale. A loop
 * over cases reuses one fixture object, so it has to replace or empty the database before "s9" or
 * "R-9" is stored again. The last tests call the label, header and unit-price helpers directly,
 * with nothing printed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/catalog/items.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/papers/receipt_fixture_test.h"
#include "internal/pages/zbar_test.h"
#include "internal/pos/sales.h"

namespace cv::pages::papers {
namespace {

using testing::ReceiptTest;

// Gives the suite its name and the cases' lambdas a type to take: the fixture's helpers, ctx_ and
// database are public, so a lambda outside the class can call them.
class ReceiptBuilder : public ReceiptTest {};

using testing::AppearInOrder;

// Texts in present must follow one another on the paper, while a text in absent may stand nowhere
// on it. An absent text is matched as a plain substring, so a short one such as "VAT" also rules
// out the longer lines that hold it.
TEST_F(ReceiptBuilder, PrintedReceiptTable) {
  // The rows fill these fields by position. A new field belongs at the end with a default, as
  // charset has; put in the middle, it would shift the values of the rows below.
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::function<void(ReceiptBuilder&)> write;  // writes receipt "R-9"
    // Handed to customerReceiptDoc as it stands. The rows that leave it empty expect English
    // words, the language the fixture starts the catalogues with.
    std::string customer_locale;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // The pin whose drawer pulse must be on the paper, or nullopt when the drawer has to stay
    // shut. Rows paid in cash that set no "printer.drawer_pin" expect pin 2.
    std::optional<int> pulse;
    std::string charset = "utf8";
  };
  // One Flat White of 3.50 paid in cash. WriteSale numbers the codes of its lines from FW1, which
  // is why the rows about codes look for "[FW1]".
  auto plain = [](ReceiptBuilder& t) { t.WriteCashSale("s9", "R-9", 350); };
  // The first row is the baseline without settings: tax and barcode print, item codes do not. The
  // third shows that a switch leaves its default only on the exact opposite word: "no" does not
  // hide the tax and "yes" does not show the codes, while "false" does remove the barcode.
  std::vector<Case> cases = {
      {"a fresh design",
       {},
       plain,
       "",
       {"Receipt R-9", "Flat White", "Subtotal", "Tax", "TOTAL", "Cash", "BARCODE w2 R-9", "Thank you!"},
       {"IMAGE", "[FW1]", "VAT No", "Order"},
       2},
      {"a footer stored empty prints none", {{"receipt.footer", ""}}, plain, "", {"TOTAL"}, {"Thank you!"}, 2},
      {"only exactly false and true switch the design",
       {{"receipt.show_tax", "no"}, {"receipt.show_sku", "yes"}, {"receipt.show_barcode", "false"}},
       plain,
       "",
       {"Subtotal", "Tax", "TOTAL"},
       {"[FW1]", "BARCODE"},
       2},
      {"codes shown, tax hidden",
       {{"receipt.show_tax", "false"}, {"receipt.show_sku", "true"}, {"receipt.header1", " Corner Shop "}},
       plain,
       "",
       {"Corner Shop", "Flat White [FW1]", "TOTAL"},
       {"Subtotal", "Tax"},
       2},
      {"a return names its original first",
       {},
       [](ReceiptBuilder& t) {
         // Both sales must be stored for the paper to say "For receipt R-1": the link written
         // below holds the ids s9 and s1, and the printed number belongs to s1.
         t.WriteCashSale("s1", "R-1", 350);
         auto r = sales::salestest::Sale("s9", "R-9", -350);
         r.SaleType = "return";
         // This return stores its total, line and payment below zero alike. The money goes back to
         // a card, so no drawer pulse is expected.
         t.WriteSale(r, {{"Flat White", -350}}, {{"card", -350}});
         // A failed ASSERT leaves just this lambda. The loop below goes on to build the receipt,
         // so the first failure reported for a case is the one to read.
         ASSERT_TRUE(sales::SalesRepo().InsertSaleLink(t.ctx_, t.DB(), "link-1", "s9", "s1", "refund"));
       },
       "",
       {"*** REFUND ***", "For receipt R-1", "Receipt R-9"},
       {},
       std::nullopt},
      {"card and cash with change",
       {},
       [](ReceiptBuilder& t) {
         // 11.50 is met by 10.00 on the card and 5.00 in cash with 3.50 handed back: 10.00 + 5.00
         // - 3.50. The paper shows the cash as handed over, with the change as a line after it,
         // not the net 1.50.
         t.WriteSale(sales::salestest::Sale("s9", "R-9", 1150), {{"Tea", 1150}},
                     {{"card", 1000}, {"cash", 500, 350}});
       },
       "",
       {"Card", "10.00", "Cash", "5.00", "Change", "3.50"},
       {},
       2},
      {"a cash method named otherwise opens the drawer on pin 5",
       {{"printer.drawer_pin", "5"}},
       [](ReceiptBuilder& t) {
         // Neither the id nor the name of this method is the word cash; only its type says so. The
         // expected pulse on pin 5 therefore fails if the drawer is tied to the id "cash".
         t.Exec("INSERT INTO payment_methods (id, name, type) VALUES ('notes', 'Notes and coins', 'cash')");
         t.WriteSale(sales::salestest::Sale("s9", "R-9", 350), {{"Tea", 350}}, {{"notes", 350}});
       },
       "",
       {"Notes"},
       {},
       5},
      {"a card sale opens no drawer",
       {},
       [](ReceiptBuilder& t) { t.WriteSale(sales::salestest::Sale("s9", "R-9", 350), {{"Tea", 350}}, {{"card", 350}}); },
       "",
       {"Card"},
       {},
       std::nullopt},
      {"a VAT number already in the header in other letters",
       {{"receipt.header1", "Corner Shop Ltd"},
        {"receipt.header2", "VAT no gb 123"},
        {"receipt.header3", "1 High Street"},
        {"invoice.seller_vat_no", "GB 123"},
        {"invoice.seller_address", " 1 HIGH STREET "}},
       plain,
       "",
       {"TOTAL", "Total incl. VAT 20.00%"},
       {"VAT No:", "1 HIGH STREET"},
       2},
      {"the seller's lines while the header lacks them",
       {{"invoice.seller_vat_no", "GB 123"}, {"invoice.seller_address", "1 High Street"}},
       plain,
       "",
       {"Receipt R-9", "1 High Street", "VAT No: GB 123", "TOTAL", "Total incl. VAT 20.00%"},
       {},
       2},
      {"no VAT number: no address, VAT line or bands",
       {{"invoice.seller_address", "1 High Street"}},
       plain,
       "",
       {"TOTAL"},
       {"High Street", "VAT", "incl."},
       2},
      {"a discount is printed negative",
       {},
       [](ReceiptBuilder& t) {
         // Goods of 10.00 less 2.50 leave the 7.50 paid by card. The discount is stored above
         // zero, so the minus sign looked for before "2.50" has to be added in printing.
         auto p = sales::salestest::Sale("s9", "R-9", 750);
         p.Subtotal = 1000;
         p.DiscountTotal = 250;
         t.WriteSale(p, {{"Tea", 1000}}, {{"card", 750}});
       },
       "",
       {"Discount", "-", "2.50", "TOTAL"},
       {},
       std::nullopt},
      // Returns stored before a part gave back at the shelf what the sale
      // took for its goods kept rounding on their earlier parts, and the
      // last gave it back as a discount below zero: added, never printed as
      // a discount.
      {"a return that gave back what rounding kept adds it",
       {},
       [](ReceiptBuilder& t) {
         t.WriteCashSale("s1", "R-1", 100);
         // Unlike the card refund above, this return holds its amounts above zero; SaleType is
         // what marks it as a return.
         auto r = sales::salestest::Sale("s9", "R-9", 34);
         r.SaleType = "return";
         r.Subtotal = 33;
         // The total is still subtotal less discount: 33 - (-1) = 34. A discount below zero
         // changes both label and sign on the paper, to "Rounding given back" with "+" and 0.01.
         r.DiscountTotal = -1;
         t.WriteSale(r, {{"Cheese", 33}}, {{"cash", 34}});
         ASSERT_TRUE(sales::SalesRepo().InsertSaleLink(t.ctx_, t.DB(), "link-1", "s9", "s1", "refund"));
       },
       "",
       {"Subtotal", "0.33", "Rounding given back", "+", "0.01", "TOTAL", "0.34"},
       {"Discount"},
       2},
      {"an Arabic customer on a cp858 printer gets the shop's language",
       {{"printer.charset", "cp858"}},
       plain,
       "ar",
       {"Receipt R-9", "TOTAL"},
       {"الإجمالي"},
       2,
       "cp858"},
      {"an Arabic customer on a utf8 printer gets Arabic",
       {{"printer.charset", "utf8"}},
       plain,
       "ar",
       {"الإجمالي"},
       {"TOTAL"},
       2},
      {"a Turkish customer is thanked in Turkish while the shop wrote no footer",
       {{"printer.charset", "utf8"}},
       plain,
       "tr",
       {"TOPLAM", "Teşekkür ederiz!"},
       {"Thank you!"},
       2},
      {"the shop's own footer prints as written in every language",
       {{"printer.charset", "utf8"}, {"receipt.footer", "Thank you!"}},
       plain,
       "tr",
       {"TOPLAM", "Thank you!"},
       {"Teşekkür"},
       2},
      {"a weighed line prints its weight and price per kilogram, a counted one its count",
       {},
       [](ReceiptBuilder& t) {
         // The lines stored below set no weighing mark of their own, so the item row is where
         // is_weighed and the unit "kg" are given.
         t.Exec("INSERT INTO items (id, name, base_price, is_weighed, unit) VALUES ('item-apple', 'Apples', 240, 1, 'kg')");
         // WriteSale takes only a name and a total for each line and sets no quantity, so this
         // case writes its rows through the repository itself.
         sales::SalesRepo repo;
         ASSERT_TRUE(repo.InsertSale(t.ctx_, t.DB(), sales::salestest::Sale("s9", "R-9", 780)));
         auto apples = sales::salestest::Line("s9-l0", "s9", 1, "item-apple");
         apples.Name = "Apples";
         apples.Qty = 0.75;
         apples.UnitPrice = 240;
         // 0.75 kg at 2.40 per kg is 1.80. With two teas at 6.00 together that makes the 7.80 of
         // the sale and its payment. The weight is expected with three decimals, "0.750 kg", and
         // never as a count, "0.75 x".
         apples.TotalAfterTax = 180;
         auto tea = sales::salestest::Line("s9-l1", "s9", 2);
         tea.Name = "Tea";
         tea.Qty = 2;
         tea.TotalAfterTax = 600;
         ASSERT_TRUE(repo.InsertSaleLinesBatch(t.ctx_, t.DB(), std::vector<sales::SaleLineRow>{apples, tea}));
         ASSERT_TRUE(repo.InsertPayment(t.ctx_, t.DB(), sales::salestest::Payment("s9-p0", "s9", "cash", 780)));
       },
       "",
       {"Apples", "1.80", "0.750 kg x ", "2.40/kg", "2 x Tea", "6.00", "TOTAL"},
       {"0.75 x Apples"},
       2},
      {"a receipt-template plug-in's notice prints under its name and version",
       {},
       [](ReceiptBuilder& t) {
         t.WriteCashSale("s9", "R-9", 350);
         // A notice needs an installed, active plug-in and an entry of type "receipt_template"
         // whose configuration holds the lines. The heading "Fiscal X 1.2.0" is made of the
         // plug-in's name and version, and the block is expected between the receipt number and
         // the goods.
         t.Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                "min_pos_version, api_version, published_at) VALUES ('tax.x', '1.2.0', 'Fiscal X', 'wasm', "
                "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')");
         t.Exec("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
                "('tax.x', 'Fiscal X', '1.2.0', 'plugin.wasm', 'wasm', 1, 'installed')");
         t.Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json) "
                "VALUES ('tax.x/legal', 'tax.x', 'receipt_template', 'legal', 'L', 0, 1, "
                "'{\"legal_lines\": [\"Keep this receipt\", \"Register 0042\"]}')");
       },
       "",
       {"Receipt R-9", "Fiscal X 1.2.0", "Keep this receipt", "Register 0042", "Flat White", "TOTAL"},
       {},
       2},
      {"each charge prints by its own name",
       {},
       [](ReceiptBuilder& t) {
         t.WriteCashSale("s9", "R-9", 364);
         // Charges are rows beside the sale, looked for in the order of seq and under their label
         // rather than their key. Amounts are in minor units, so 10 prints as "0.10".
         t.Exec("INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor) VALUES "
                "('s9', 0, 'bag_levy', 'Bag levy', 10), ('s9', 1, 'eco_fee', 'Eco fee', 4)");
       },
       "",
       {"Bag levy", "0.10", "Eco fee", "0.04", "TOTAL"},
       {"Service"},
       2},
      {"a locale that is not installed is never used",
       {},
       plain,
       "xx",
       {"TOTAL"},
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing fx_ destroys the database before it, and deps_.Db points at that one until the
    // next statement sets it anew. Nothing may read through deps_ in between. The pointer's
    // deleter does nothing because fx_ owns the database.
    fx_ = dbtest::FreshDB::MustMake();
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    // SetUp put this item only into the database that was there when the test began, so each
    // replacement needs it again.
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)");
    Put(c.settings);
    c.write(*this);
    auto doc = customerReceiptDoc(ctx_, deps_, "R-9", c.customer_locale);
    ASSERT_TRUE(doc) << doc.error().message();
    // Checked against the case because the next step decodes with the document's own charset: a
    // wrong but consistent charset could otherwise pass unnoticed.
    EXPECT_EQ(doc->Charset, c.charset);
    auto paper = Decode(print::Render(*doc), doc->Charset);
    const std::string shown = Joined(paper);
    EXPECT_TRUE(AppearInOrder(shown, c.present)) << shown;
    for (const auto& a : c.absent) EXPECT_EQ(shown.find(a), std::string::npos) << a << "\n" << shown;
    // Two empty optionals are equal, so a case with nullopt fails as soon as the paper carries a
    // pulse on whatever pin.
    EXPECT_EQ(paper.drawer_pin, c.pulse) << shown;
  }
}

// A deli whose prices exclude tax: a coffee of 2.35 and two bagels of 3.50 at
// 8 %, sold as the till sells them. Its lines print at the shelf price the
// basket showed, so they add up to the subtotal under them, and the tax added
// on top stands there too, whatever the design says: without it the receipt
// would not reach its total. A shop whose prices hold their tax prints as ever.
TEST_F(ReceiptBuilder, TheLinesAddUpToTheSubtotalUnderThem) {
  struct Case {
    const char* name;
    bool inclusive;
    std::string show_tax;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Tax of 8 % on 2.35 and 7.00 is 0.19 and 0.56, together 0.75, so 9.35 grows to 10.10. The
  // absent 2.54 and 7.56 are the two lines with their tax added. Where prices hold the tax, 9.35
  // stays the total and 9.35 x 8 / 108 = 0.69 is the part inside it.
  const Case cases[] = {
      {"prices without tax", false, "true",
       {"Coffee", "2.35", "Bagel", "7.00", "Subtotal", "9.35", "Tax", "0.75", "TOTAL", "10.10"}, {"2.54", "7.56"}},
      {"prices without tax, the design hiding tax", false, "false",
       {"Coffee", "2.35", "Bagel", "7.00", "Subtotal", "9.35", "Tax", "0.75", "TOTAL", "10.10"}, {"2.54"}},
      {"prices with tax", true, "true", {"Coffee", "2.35", "Bagel", "7.00", "Subtotal", "9.35", "Tax", "0.69", "TOTAL",
       "9.35"}, {}},
      {"prices with tax, the design hiding tax", true, "false", {"Coffee", "2.35", "Bagel", "7.00", "TOTAL", "9.35"},
       {"Subtotal", "Tax"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sells under the number R-9, so each needs a database without the sale of the case
    // before.
    fx_ = dbtest::FreshDB::MustMake();
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    Exec("INSERT INTO items (id, name, base_price) VALUES ('coffee', 'Coffee', 235), ('bagel', 'Bagel', 350)");
    Put({{"receipt.show_tax", c.show_tax}});
    pos::SaleInput in;
    in.ActorID = "system";
    in.CashierID = "system";
    in.ReceiptNo = "R-9";
    in.TaxInclusive = c.inclusive;
    // The price is for one piece, in minor units, and 800 basis points are 8 %. The bagels' 7.00
    // on the paper is 2 x 3.50, worked out from these inputs rather than given.
    auto line = [](std::string id, std::string name, double qty, int64_t price) {
      pos::SaleLineInput l;
      l.ItemID = std::move(id);
      l.Name = std::move(name);
      l.Qty = qty;
      l.UnitPrice = money::Money::FromMinor(price);
      l.TaxRateBasisPoints = 800;
      l.LocationID = "loc_main";
      return l;
    };
    in.Lines = {line("coffee", "Coffee", 1, 235), line("bagel", "Bagel", 2, 350)};
    pos::PaymentInput cash;
    cash.MethodID = "cash";
    // Paid exactly, 9.35 with the tax inside or 10.10 with it on top, so no change comes into the
    // printed amounts.
    cash.Amount = money::Money::FromMinor(c.inclusive ? 935 : 1010);
    in.Payments = {cash};
    // No stock is booked in for the two items here; this lets the sale go through all the same.
    in.AllowNegativeInventory = true;
    // WriteSale would store whatever amounts the test invents. Selling through the till's own
    // function makes the stored lines, tax and total its arithmetic, so the test also notices when
    // the till and the receipt stop agreeing.
    auto sold = pos::CompleteSale(ctx_, DB(), in);
    ASSERT_TRUE(sold) << sold.error().message();
    auto doc = customerReceiptDoc(ctx_, deps_, "R-9", "");
    ASSERT_TRUE(doc) << doc.error().message();
    const std::string shown = Joined(Decode(print::Render(*doc), doc->Charset));
    EXPECT_TRUE(AppearInOrder(shown, c.present)) << shown;
    for (const auto& a : c.absent) EXPECT_EQ(shown.find(a), std::string::npos) << a << "\n" << shown;
  }
}

// What the signer and the fiscal device gave a sale prints in the receipt's
// information block in a fixed order, and the signer's QR code prints as an
// image a real scanner reads back to the payload, byte for byte.
TEST_F(ReceiptBuilder, FiscalBlocksAndQR) {
  // Used twice: stored as the evidence row's payload and compared with what the scanner reads. It
  // is joined into the SQL text as it is, so it must not contain a single quote.
  const std::string qr = "V0;till-7;Kassenbeleg-V1;Beleg^3.50_0.00^3.50:Bar;41;907;ecdsa;MEUCIQ==";
  struct Case {
    std::string name;
    std::vector<std::string> sql;  // for sale "s9"
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Whether exactly one image must be on the paper; without it there must be none. The payload
    // is the string of the same name outside the struct.
    bool qr = false;
  };
  // The audit action picks the sentence: "unsigned_fiscal_signing" blames the unavailable service,
  // "unsigned_fiscal_cannot_sign" says the sale could not be signed, and "unsigned_override" adds
  // the manager's line, which can stand beside another. In the last case '{}' is valid JSON but no
  // list, and the whole evidence row is dropped: its payload 'x' prints no image either.
  const std::vector<Case> cases = {
      {"a sale nobody signed", {}, {"Receipt R-9"}, {"TSE", "Fiscal device", "Not fiscally signed"}},
      {"signed, with device receipt and signer lines",
       {"INSERT INTO fiscal_tse_signatures (sale_id, transaction_number, signature_counter, serial_number, "
        "start_time, log_time, signature, signature_algorithm) VALUES ('s9', 41, 907, 'TSE-SN-1', "
        "'2026-03-01T09:15:00Z', '2026-03-01T09:15:02Z', 'MEUCIQ==', 'ecdsa')",
        "INSERT INTO fiscal_device_receipts (sale_id, serial, receipt_no, z_no, issued_at) VALUES ('s9', 'OKC-7', "
        "'F-0012', 12, '2026-03-01 09:15')",
        "INSERT INTO fiscal_receipt_evidence (sale_id, qr_payload, lines_json) VALUES ('s9', '" + qr +
            "', '[\"Kasse 7\"]')"},
       {"Fiscal device receipt no.: F-0012", "Fiscal device serial: OKC-7", "Fiscal device Z no.: 12",
        "Fiscal device issued: 2026-03-01 09:15", "TSE serial: TSE-SN-1", "TSE transaction: 41",
        "TSE signature counter: 907", "TSE start: 2026-03-01T09:15:00Z", "TSE end: 2026-03-01T09:15:02Z",
        "TSE algorithm: ecdsa", "TSE signature: MEUCIQ==", "Kasse 7"},
       {"Not fiscally signed"},
       true},
      {"a signature with only some fields prints only those",
       {"INSERT INTO fiscal_tse_signatures (sale_id, signature) VALUES ('s9', 'SIG')"},
       {"TSE signature: SIG"},
       {"TSE serial", "TSE transaction", "TSE signature counter"}},
      {"declared unsigned and sold under an override",
       {"INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) VALUES ('a1', 'sale', 's9', "
        "'unsigned_override', '2026-03-01T09:00:00Z')",
        "INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) VALUES ('a2', 'sale', 's9', "
        "'unsigned_fiscal_signing', '2026-03-01T09:00:00Z')"},
       {"Recorded without a fiscal signature (manager override)",
        "Not fiscally signed: the signing service was unavailable"},
       {"this sale could not be signed"}},
      {"the signer refused a sale stored anyway",
       {"INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) VALUES ('a3', 'sale', 's9', "
        "'unsigned_fiscal_cannot_sign', '2026-03-01T09:00:00Z')"},
       {"Not fiscally signed: this sale could not be signed"},
       {"the signing service was unavailable"}},
      {"stored lines that do not read leave the evidence out",
       {"INSERT INTO fiscal_receipt_evidence (sale_id, qr_payload, lines_json) VALUES ('s9', 'x', '{}')"},
       {"Receipt R-9"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One database serves all cases of this test. Emptying these tables lets s9 and R-9 be stored
    // again and keeps a signature or audit row from reaching the next case; a case that writes to
    // a further table needs that table in the list.
    for (auto t : {"sales", "payments", "sale_lines", "audit_log", "fiscal_tse_signatures", "fiscal_device_receipts",
                   "fiscal_receipt_evidence"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    WriteCashSale("s9", "R-9", 350);
    for (const auto& sql : c.sql) Exec(sql);
    auto doc = buildReceiptDoc(ctx_, deps_, "R-9");
    ASSERT_TRUE(doc) << doc.error();
    auto paper = Decode(print::Render(*doc), doc->Charset);
    // Long information lines wrap at the paper's width; read them whole.
    std::string text;
    // Text lines are put together with nothing between them. Joined would leave a line feed where
    // a long signature or serial line was broken, and the search would miss it.
    for (const auto& l : paper.lines) {
      if (l.kind == print::paper::PaperLine::Kind::kText) text += l.text;
    }
    EXPECT_TRUE(AppearInOrder(text, c.present)) << Joined(paper);
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;

    std::vector<std::vector<std::string>> images;
    for (const auto& l : paper.lines) {
      if (l.kind == print::paper::PaperLine::Kind::kImage) images.push_back(l.rows);
    }
    // Has to stop the test on a wrong count, since images[0] is read next.
    ASSERT_EQ(images.size(), c.qr ? 1u : 0u);
    if (c.qr) {
      auto scanned = testing::ScanQRRows(images[0]);
      ASSERT_TRUE(scanned) << scanned.error();
      // Comparing the scanned text covers the whole path, from the stored payload through the
      // printed dots, so a code that merely looks right is not enough.
      EXPECT_EQ(*scanned, qr);
    }
  }
}

TEST_F(ReceiptBuilder, MissingSaleAndOrderNumbers) {
  // The database holds one item and no sale at this point, so the lookup has to end in an error
  // that names the number asked for.
  auto missing = buildReceiptDoc(ctx_, deps_, "R-404");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "receipt R-404 not found");

  auto own = sales::salestest::Sale("s1", "R-1", 350);
  own.DisplayNo = "17";
  WriteSale(own, {{"Tea", 350}}, {{"card", 350}});
  WriteSale(sales::salestest::Sale("s2", "R-2", 350), {{"Tea", 350}}, {{"card", 350}});
  auto with = buildReceiptDoc(ctx_, deps_, "R-1");
  auto without = buildReceiptDoc(ctx_, deps_, "R-2");
  // Both results are dereferenced below, so neither may be an error.
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->OrderNo, "17");
  EXPECT_EQ(with->OrderLabel, "Order");
  EXPECT_EQ(without->OrderNo, "") << "the receipt number is no order number";
  // Number and label go together: without a display number the label is empty as well, so no lone
  // "Order" can print.
  EXPECT_EQ(without->OrderLabel, "");
}

TEST_F(ReceiptBuilder, MethodLabelsAndHeaderTests) {
  // Blanks around the id and its letter case do not matter, as " Cash " and "GIFT" show; the label
  // comes in the language asked for.
  EXPECT_EQ(receiptMethodLabel("en", " Cash "), "Cash");
  EXPECT_EQ(receiptMethodLabel("tr", "GIFT"), "Hediye kartı");
  // This id comes back as written but for its first letter. That letter takes two bytes in UTF-8,
  // so raising a single byte would not give "Ü".
  EXPECT_EQ(receiptMethodLabel("en", "übergabe"), "Übergabe");
  EXPECT_TRUE(headerHasLine({" STRASSE 1 "}, "strasse 1"));
  EXPECT_TRUE(headerHasLine({"Straße 1"}, "STRASSE 1")) << "full case folding";
  // headerHasLine compares whole lines after trimming and case folding. "Strasse 12" begins with
  // the text sought but is another address, so a prefix must not count.
  EXPECT_FALSE(headerHasLine({"Strasse 12"}, "Strasse 1"));
  // headerContains looks inside a line instead, as a number may stand among other words there. A
  // blank text is refused outright, since an empty string would be found in every header.
  EXPECT_TRUE(headerContains({"Tax id: GB 123 / shop"}, " gb 123 "));
  EXPECT_FALSE(headerContains({"anything"}, "  "));
}

TEST_F(ReceiptBuilder, PrePackedUnitPrice) {
  Put({{"catalog_pre_pack_unit_price_enabled", "1"}});
  // The price is scaled to a whole kilogram, litre or item: 399 x 1000 / 250 = 1596 and 600 x 1000
  // / 750 = 800. Of the two prices for three items, 33.33 becomes 33 and 33.67 becomes 34, so the
  // result is rounded to the nearest minor unit. An empty text means that no unit price is shown.
  struct {
    const char* name;
    catalog::ItemLabel item;
    std::string want;
  } cases[] = {
      {"250 g at 3.99", {.PriceMinor = 399, .NetQuantityValue = 250, .NetQuantityUnit = "g"}, "£15.96 per kg"},
      {"3 items at 1.00", {.PriceMinor = 100, .NetQuantityValue = 3, .NetQuantityUnit = "ea"}, "£0.33 per item"},
      {"3 items at 1.01", {.PriceMinor = 101, .NetQuantityValue = 3, .NetQuantityUnit = "ea"}, "£0.34 per item"},
      {"750 ml", {.PriceMinor = 600, .NetQuantityValue = 750, .NetQuantityUnit = "ml"}, "£8.00 per litre"},
      {"weighed items have none",
       {.PriceMinor = 399, .IsWeighed = true, .NetQuantityValue = 250, .NetQuantityUnit = "g"},
       ""},
      {"no quantity", {.PriceMinor = 399, .NetQuantityUnit = "g"}, ""},
      {"zero quantity", {.PriceMinor = 399, .NetQuantityValue = 0, .NetQuantityUnit = "g"}, ""},
      {"unknown unit", {.PriceMinor = 399, .NetQuantityValue = 2, .NetQuantityUnit = "lb"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prePackUnitPriceText(ctx_, deps_, "utf8", c.item), c.want) << c.name;
  // The same item gave a price in the loop above, so the empty text can come only from the changed
  // setting, which the helper must read anew on each call.
  Put({{"catalog_pre_pack_unit_price_enabled", "true"}});
  EXPECT_EQ(prePackUnitPriceText(ctx_, deps_, "utf8", cases[0].item), "") << "only exactly 1 turns it on";
}

}  // namespace
}  // namespace cv::pages::papers
