// Invoices and credit notes on the real server over a real, migrated database.

#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/refunds/invoices.h"

#include <gtest/gtest.h>


#include "internal/base/time.h"
#include "internal/l10n/currency.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/settings_repo.h"
#include "internal/dbtest/scoped_tz.h"
#include "tests/support/eventually.h"

namespace cv::pages::refunds {
namespace {

// Fixture with a served router, pounds as the currency and one item. It leaves the seller's name
// unset, since invoicing is refused until there is one; a test that issues an invoice calls
// Seller() first.
class InvoicesTest : public testing::PagesTest {
 protected:
  // The base SetUp comes first because fx_, ctx_ and deps_ are used right after it, and the routes
  // are registered before Serve() starts answering.
  void SetUp() override {
    PagesTest::SetUp();
    l10n::InitCurrency("GBP");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)");
    registerInvoices(router_, deps_);
    Serve();
  }

  // ASSERT_TRUE inside a helper ends the helper, not the test that called it, so after a failed
  // statement the test runs on; the SQL in the message tells which one failed.
  void Exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Writes the setting straight to the database, past the settings form, so the value is stored
  // untrimmed and leaves no audit row.
  void Put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), key, value)) << key;
  }
  void Seller() { Put("invoice.seller_name", "Corner Shop"); }

  // A sale (or return) of one line of total at rate, its tax included.
  void Sale(std::string id, std::string receipt, int64_t total, int64_t rate = 0, int64_t tax = 0,
            std::string type = "sale") {
    // The total includes the tax: 1200 with 200 tax makes a line of 1000 net. Amounts are in
    // pence. A return is given positive amounts too; its type alone marks it as money going back.
    auto p = sales::salestest::Sale(id, receipt, total);
    p.SaleType = std::move(type);
    p.TaxTotal = tax;
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), p));
    auto l = sales::salestest::Line(id + "-l", id, 1);
    // The rate is in basis points: 2000 is shown as 20.00% on the page and on paper.
    l.TaxRateBP = rate;
    l.TaxAmount = tax;
    l.UnitPrice = l.TotalAfterTax = total;
    l.TotalBeforeTax = total - tax;
    ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, fx_->db(), std::vector<sales::SaleLineRow>{l}));
  }
  // Posts as the cashier unless another token is given. The blanks around the VAT number are
  // deliberate: the tests expect GB999 to be stored, which shows that the handler trims it.
  http::testing::CurlResult Issue(const std::string& receipt, const std::string& name = "Sam Buyer",
                                  const std::string& token = "") {
    return PostForm("/api/invoices/issue", token.empty() ? cashier_token_ : token,
                    {{"receipt_no", receipt}, {"customer_name", name}, {"customer_vat_no", " GB999 "}});
  }
  // Starting from -1 keeps a failed query from passing as a count of zero.
  int64_t Count(std::string_view kind) {
    int64_t n = -1;
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM invoices WHERE kind = ?", kind).Scan(n));
    return n;
  }
  // A function that returns a value cannot use ASSERT, so a missing invoice is recorded as a
  // failure and an empty row comes back. The checks that follow then fail on their values instead
  // of reading through an empty result.
  invoices::InvoiceRow BySale(std::string_view sale_id, std::string_view kind) {
    auto f = invoices::InvoiceRepo().BySale(ctx_, fx_->db(), sale_id, kind);
    EXPECT_TRUE(f && f->Found) << sale_id;
    return f && f->Found ? f->Row : invoices::InvoiceRow{};
  }
};

// Covers each refusal first and success last, because the refusals must leave the table empty for
// the first invoice to be number 1.
TEST_F(InvoicesTest, IssueRefusesWhatCannotBeInvoicedAndIssuesOnce) {
  Sale("s1", "R1", 1200, 2000, 200);
  Sale("s-void", "R-VOID", 500);
  Exec("UPDATE sales SET status = 'voided' WHERE id = 's-void'");
  Sale("s-open", "R-OPEN", 500);
  Exec("UPDATE sales SET status = 'open' WHERE id = 's-open'");
  Sale("s-ret", "R-RET", 500, 0, 0, "return");

  // The request is complete and the sale can be invoiced; the missing seller alone gives 409,
  // apart from the 400 for incomplete input and the 422 for an unsuitable sale.
  EXPECT_EQ(Issue("R1").status, 409) << "no seller named yet";
  Seller();
  struct row {
    std::string name, receipt, customer;
    int status;
    std::string text;
  };
  // A customer of blanks counts as no customer. The last four rows name a customer, so it is the
  // receipt that turns them down.
  const std::vector<row> rows = {
      {"no customer", "R1", "  ", 400, "receipt number and the customer"},
      {"no receipt", "", "Sam", 400, "receipt number and the customer"},
      {"unknown receipt", "R-NONE", "Sam", 422, "Only a completed sale"},
      {"a return", "R-RET", "Sam", 422, "Only a completed sale"},
      {"a voided sale", "R-VOID", "Sam", 422, "Only a completed sale"},
      {"an open sale", "R-OPEN", "Sam", 422, "Only a completed sale"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = Issue(c.receipt, c.customer);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find("✗"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
  }
  EXPECT_EQ(Count("invoice"), 0);

  // The markup in the name checks that it is stored as typed: the row read back below holds the
  // same characters, not their escaped form.
  auto first = Issue("R1", "<b>Sam</b>");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("<a href=\"/invoice/INV-000001\"><strong dir=\"ltr\">INV-000001</strong></a>"),
            std::string::npos)
      << first.body;
  // Asking again is answered with 200 and the existing number, not an error. The second customer
  // name is dropped, as the stored row still carries the first one.
  auto again = Issue("R1", "Someone else");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("already has an invoice"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("INV-000001"), std::string::npos);
  EXPECT_EQ(Count("invoice"), 1);

  const auto inv = BySale("s1", "invoice");
  EXPECT_EQ(inv.CustomerName, "<b>Sam</b>");
  EXPECT_EQ(inv.CustomerVATNo, "GB999");
  EXPECT_EQ(inv.SellerJSON, R"({"name":"Corner Shop","address":"","vat_no":""})");
  // One rate gives one entry, with net and tax adding up to gross: 1000 + 200 = 1200.
  EXPECT_EQ(inv.VATBreakdownJSON, R"([{"rate_bp":2000,"net":1000,"tax":200,"gross":1200}])");
  EXPECT_EQ(std::tuple(inv.NetTotal, inv.TaxTotal, inv.GrossTotal), std::tuple(1000, 200, 1200));
  EXPECT_EQ(inv.IssuedBy, cashier_);
  // Two requests succeeded but one invoice was made, so there is one audit row, filed under the
  // display number.
  auto audit = AuditRows("invoice_issued");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].EntityID, "INV-000001");
}

// An invoice the full disk cannot issue says so with 507 and the storage
// text, where it said the invoice "could not be issued" as a refusal.
TEST_F(InvoicesTest, AFullDiskIsNamedAsTheStorageFailing) {
  Sale("s1", "R1", 1200, 2000, 200);
  Seller();
  // The sale and the seller are written before the disk is filled, so that issuing the invoice is
  // the step that fails.
  FillTheDiskFor("invoices");
  auto res = Issue("R1");
  EXPECT_EQ(res.status, 507);
  // The answer is HTML, so the expected text is escaped in the same way before it is looked for.
  EXPECT_NE(res.body.find(tmpl::HTMLEscapeString(l10n::T("en", "common.error.storage").str())), std::string::npos)
      << res.body;
  FreeTheDisk();
  EXPECT_EQ(Count("invoice"), 0);
}

// Calls maybeIssueCreditNote directly with the return's receipt, the original sale's id and the
// user, so no refund has to be made through the pages.
TEST_F(InvoicesTest, CreditNotesFollowEachRefundOfAnInvoicedSale) {
  Seller();
  // The stored prefix has blanks around it and the number comes out as AINV-000001, so it is
  // trimmed before it goes in front.
  Put("sync.receipt_prefix", " A ");
  Sale("s1", "A-1", 1200, 2000, 200);
  Sale("s2", "A-2", 800);
  Sale("r1", "A-3", 300, 2000, 50, "return");
  Sale("r2", "A-4", 600, 2000, 100, "return");
  Sale("r3", "A-5", 800, 0, 0, "return");
  ASSERT_EQ(Issue("A-1").status, 200);
  EXPECT_EQ(BySale("s1", "invoice").DisplayNo, "AINV-000001");

  // Of these five calls two make a note. The repeated refund, the sale without an invoice and the
  // empty sale id each do nothing, and none of them reports an error.
  maybeIssueCreditNote(ctx_, deps_, "A-3", "s1", manager_);
  maybeIssueCreditNote(ctx_, deps_, "A-3", "s1", manager_);  // the same refund again
  maybeIssueCreditNote(ctx_, deps_, "A-4", "s1", manager_);
  maybeIssueCreditNote(ctx_, deps_, "A-5", "s2", manager_);  // a sale without invoice
  maybeIssueCreditNote(ctx_, deps_, "A-5", "", manager_);
  EXPECT_EQ(Count("credit_note"), 2);

  const auto inv = BySale("s1", "invoice");
  const auto first = BySale("r1", "credit_note");
  const auto second = BySale("r2", "credit_note");
  // Invoices and credit notes share one number series: the invoice took 1, so the notes get 2 and
  // 3.
  EXPECT_EQ(first.DisplayNo, "AINV-000002");
  EXPECT_EQ(second.DisplayNo, "AINV-000003");
  for (const auto& note : {first, second}) {
    EXPECT_EQ(note.OriginalInvoiceID, inv.ID);
    EXPECT_EQ(note.CustomerName, inv.CustomerName);
    EXPECT_EQ(note.CustomerVATNo, "GB999");
    EXPECT_EQ(note.IssuedBy, manager_);
  }
  // The note holds positive amounts, 250 + 50 = 300; the minus sign appears when the list and the
  // export subtract it.
  EXPECT_EQ(std::tuple(first.NetTotal, first.TaxTotal, first.GrossTotal), std::tuple(250, 50, 300));
  EXPECT_EQ(AuditRows("credit_note_issued").size(), 2u);

  // Withheld customer documents make no credit note either.
  papers::receiptPrintTask().withheld = [](const Context&) { return true; };
  // The original sale s1 has an invoice, so this return would get a note if the hook did not
  // withhold it.
  Sale("r4", "A-6", 100, 0, 0, "return");
  maybeIssueCreditNote(ctx_, deps_, "A-6", "s1", manager_);
  EXPECT_EQ(Issue("A-2").status, 451);
  // The hook is reached through a free function and not through the fixture, so it is cleared here
  // before it can affect other tests.
  papers::receiptPrintTask().withheld = nullptr;
  EXPECT_EQ(Count("credit_note"), 2);
}

// The three documents are 12.34, 2.00 and a credit note of 0.05. The odd customer names and the
// receipt "-" are there for the CSV rules checked further down.
TEST_F(InvoicesTest, ListAndExportSubtractCreditNotes) {
  EXPECT_EQ(Get("/invoices", manager_token_).Header("Location"), "/settings") << "no seller named";
  Seller();
  Sale("s1", "R1", 1234);
  Sale("s2", "-", 200);
  Sale("r1", "R3", 5, 0, 0, "return");
  ASSERT_EQ(Issue("R1", "=HYPERLINK(\"x\")").status, 200);
  ASSERT_EQ(Issue("-", "-").status, 200);
  maybeIssueCreditNote(ctx_, deps_, "R3", "s1", manager_);

  // The page sends a cashier to the journal, while the export, which is a download and not a page,
  // answers 403.
  auto denied = Get("/invoices", cashier_token_);
  EXPECT_EQ(denied.status, 303);
  EXPECT_EQ(denied.Header("Location"), "/journal");
  EXPECT_EQ(Get("/api/invoices/export", cashier_token_).status, 403);

  auto page = Get("/invoices?from=2000-01-01", manager_token_);
  ASSERT_EQ(page.status, 200);
  for (const char* no : {"INV-000001", "INV-000002", "INV-000003"}) EXPECT_NE(page.body.find(no), std::string::npos);
  EXPECT_NE(page.body.find("/api/invoices/export?from=2000-01-01"), std::string::npos);
  // 12.34 + 2.00 − 0.05
  const auto total = page.body.find("data-testid=\"invoices-total\"");
  // The search for the amount starts at this marker, so that the same figure in a row above it
  // could not satisfy the check. Without the marker there is no place to start from, hence the
  // ASSERT.
  ASSERT_NE(total, std::string::npos);
  EXPECT_NE(page.body.find("£14.29", total), std::string::npos) << page.body.substr(total, 400);
  // All documents were issued during this test, so a range ending in 1999 has to come out empty.
  EXPECT_NE(Get("/invoices?to=1999-12-31", manager_token_).body.find("data-testid=\"invoices-empty\""),
            std::string::npos)
      << "an upper bound alone still bounds";
  EXPECT_NE(Get("/invoices", manager_token_).body.find("INV-000001"), std::string::npos)
      << "this month by default";

  auto csv = Get("/api/invoices/export?from=2000-01-01&to=", manager_token_);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"),
            "attachment; filename=\"invoices-" + FormatRFC3339UTC(std::chrono::system_clock::now()).substr(0, 10) +
                ".csv\"");
  std::vector<std::string> lines;
  // Text after the last newline is not collected, so the count of four (a header and three rows)
  // also proves that the last row ends with a newline.
  for (size_t at = 0, nl; (nl = csv.body.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(csv.body.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 4u) << csv.body;
  EXPECT_EQ(lines[0], "Invoice,Kind,Issued,Customer,Customer VAT no,Receipt,Net,VAT,Gross");
  // Returns an empty string when no row has the number, so that a missing row fails the
  // comparison.
  auto row_of = [&](std::string_view no) {
    for (const auto& l : lines) {
      if (l.starts_with(no)) return l;
    }
    return std::string();
  };
  // The time of issue comes from the clock, so it is read back from the stored row instead of
  // being written into the expectation.
  const std::string issued = BySale("s1", "invoice").IssuedAt;
  // A field starting with "=" gets an apostrophe in front, so that a spreadsheet shows it as text
  // and does not run it as a formula. The quotes inside are doubled, as CSV requires.
  EXPECT_EQ(row_of("INV-000001"),
            "INV-000001,invoice," + issued + ",\"'=HYPERLINK(\"\"x\"\")\",GB999,R1,12.34,0.00,12.34");
  EXPECT_EQ(row_of("INV-000002").substr(row_of("INV-000002").find(",-,")), ",-,GB999,-,2.00,0.00,2.00")
      << "a lone hyphen stays as it is";
  EXPECT_NE(row_of("INV-000003").find("credit_note"), std::string::npos);
  // The credit note of 5 pence is written as -0.05 without an apostrophe, so the column can still
  // be added up.
  EXPECT_TRUE(row_of("INV-000003").ends_with(",R3,-0.05,0.00,-0.05")) << row_of("INV-000003");
  auto audit = AuditRows("invoices_exported");
  ASSERT_EQ(audit.size(), 1u);
  // The audit counts the documents, 3, and leaves out the header line.
  EXPECT_NE(audit[0].DataJSON.find("\"rows\":3"), std::string::npos) << audit[0].DataJSON;
  EXPECT_NE(audit[0].DataJSON.find("\"from\":\"2000-01-01\""), std::string::npos) << audit[0].DataJSON;
}

TEST_F(InvoicesTest, PageShowsWhatWasFrozenAtIssue) {
  Seller();
  Put("invoice.seller_vat_no", "GB123");
  Sale("s1", "R1", 1200, 2000, 200);
  Sale("r1", "R2", 600, 2000, 100, "return");
  ASSERT_EQ(Issue("R1").status, 200);
  maybeIssueCreditNote(ctx_, deps_, "R2", "s1", manager_);
  // Renamed after both documents were issued. The page must go on showing the old name, because
  // the invoice keeps its own copy of the seller.
  Put("invoice.seller_name", "Renamed Ltd");

  EXPECT_EQ(Get("/invoice/INV-000001", cashier_token_).status, 403);
  auto missing = Get("/invoice/INV-999999", manager_token_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  auto page = Get("/invoice/INV-000001", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Corner Shop"), std::string::npos);
  EXPECT_EQ(page.body.find("Renamed Ltd"), std::string::npos) << "the seller of the day of issue";
  EXPECT_NE(page.body.find("Tax invoice"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/journal/R1\""), std::string::npos);
  // The unit price is net: 1200 less 200 tax is £10.00 for the one piece.
  EXPECT_NE(page.body.find("Unit price: £10.00 · VAT 20.00%"), std::string::npos);
  EXPECT_NE(page.body.find("<svg"), std::string::npos) << "the number as a barcode";

  // The credit note is number 2 because it follows the invoice in the shared series, and it opens
  // under the same address pattern.
  auto note = Get("/invoice/INV-000002", manager_token_);
  ASSERT_EQ(note.status, 200);
  EXPECT_NE(note.body.find("Credit note"), std::string::npos);
  EXPECT_NE(note.body.find("href=\"/invoice/INV-000001\""), std::string::npos) << "links what it credits";
}

// Three posts take the three ways through: a cashier without a PIN is prompted, a cashier with a
// manager's PIN is let through, and a manager saves directly.
TEST_F(InvoicesTest, SellerDetailsNeedSettingsOrAManagersPIN) {
  auto prompt = PostForm("/api/settings/invoice", cashier_token_, {{"seller_name", " Corner Shop "}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt") << prompt.body;
  EXPECT_NE(prompt.body.find("value=\"Corner Shop\""), std::string::npos) << "the typed values ride along";
  auto approved = PostForm("/api/settings/invoice", cashier_token_,
                           {{"seller_name", "Corner Shop"}, {"seller_vat_no", "GB1"}, {"override_pin", "2222"}});
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.Header("X-CV-Response"), "ok");
  auto saved = PostForm("/api/settings/invoice", manager_token_,
                        {{"seller_name", "  Corner Shop  "}, {"seller_address", " 1 High St "}, {"seller_vat_no", ""}});
  // A manager's own save answers 204 without a body, while the approved one above answers 200 with
  // a response header.
  EXPECT_EQ(saved.status, 204) << saved.body;
  settings::SettingsRepo repo(fx_->db());
  // The "?" stands for a key that is not stored, so the last of these checks shows that an emptied
  // field is saved as an empty value and not left out.
  EXPECT_EQ(repo.Get(ctx_, fx_->db(), "invoice.seller_name")->value_or("?"), "Corner Shop");
  EXPECT_EQ(repo.Get(ctx_, fx_->db(), "invoice.seller_address")->value_or("?"), "1 High St");
  EXPECT_EQ(repo.Get(ctx_, fx_->db(), "invoice.seller_vat_no")->value_or("?"), "");
  // The two saves are audited; the prompt changed nothing and leaves no row.
  EXPECT_EQ(AuditRows("invoice_seller_updated").size(), 2u);
}

TEST_F(InvoicesTest, PrintedDocumentWithoutVATNumber) {
  Seller();
  Put("invoice.seller_address", "1 High St");
  Sale("s1", "R1", 1200, 2000, 200);
  ASSERT_EQ(Issue("R1").status, 200);
  auto sale = sales::SaleDetailRepo().GetSaleDetail(ctx_, fx_->db(), "R1");
  ASSERT_TRUE(sale && *sale);
  const auto doc = buildInvoiceDoc(ctx_, deps_, BySale("s1", "invoice"), **sale);
  // Without the seller's VAT number the heading is INVOICE; the printer test below sets one and
  // gets TAX INVOICE.
  EXPECT_EQ(doc.StoreName, "INVOICE");
  // The empty entry is a blank line between the seller and the customer. No VAT line stands above
  // it, as the seller has no number.
  EXPECT_EQ(doc.Header, (std::vector<std::string>{"Corner Shop", "1 High St", "", "Bill to: Sam Buyer",
                                                  "VAT no: GB999"}));
  ASSERT_GE(doc.Info.size(), 3u);
  EXPECT_EQ(doc.Info[0], "INV-000001");
  EXPECT_EQ(doc.Info[1], "For receipt R1");
  ASSERT_EQ(doc.Lines.size(), 1u);
  // Paper separates the parts with a hyphen where the page uses a middle dot.
  EXPECT_EQ(doc.Lines[0].Sub, "Unit price: £10.00 - VAT 20.00%");
  ASSERT_EQ(doc.Totals.size(), 4u);
  EXPECT_EQ(doc.Totals[0].Label, "VAT 20.00%: £10.00 + £2.00");
  EXPECT_EQ(doc.Totals[3].Amount, "£12.00");
  for (const auto& t : doc.Totals) EXPECT_FALSE(t.Strong) << t.Label;
  EXPECT_EQ(doc.Barcode, "INV-000001");
}

TEST_F(InvoicesTest, AnIssuedInvoicePrintsOnTheReceiptPrinterAndACreditNoteDoesNot) {
  print::FakePrinter printer;
  // The fake printer has to be listening before its address is read and stored as a setting.
  printer.Listen();
  Put("printer.mode", "network");
  Put("printer.address", printer.addr());
  Put("printer.charset", "utf8");
  Seller();
  Put("invoice.seller_vat_no", "GB123");
  Sale("s1", "R1", 1200, 2000, 200);
  Sale("r1", "R2", 600, 2000, 100, "return");
  ASSERT_EQ(Issue("R1").status, 200);
  // The slip may reach the printer after the request has been answered, so the test waits for one
  // connection before it reads the bytes.
  ASSERT_TRUE(printer.WaitFor(1, true));
  auto paper = print::paper::DecodeDoc(printer.Conns()[0].bytes, "utf8");
  ASSERT_TRUE(paper) << paper.error().message();
  std::string shown;
  for (const auto& l : paper->Shown()) shown += l + "\n";
  for (const char* want : {"TAX INVOICE", "Corner Shop", "VAT no: GB123", "Bill to: Sam Buyer", "INV-000001",
                           "For receipt R1", "VAT 20.00%: £10.00 + £2.00"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  }
  maybeIssueCreditNote(ctx_, deps_, "R2", "s1", manager_);
  EXPECT_EQ(Count("credit_note"), 1);
  // Lets the background work finish before counting; a slip still on its way would otherwise be
  // missed and the check would pass too early.
  EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(printer.Conns().size(), 1u) << "credit notes are not printed on their own";
}

// Runs without the fixture, so it sets up the translations and the currency itself.
TEST(InvoiceText, QuantitiesUnitPricesAndDates) {
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat);
  l10n::InitI18n(*cat, "en");
  l10n::InitCurrency("GBP");
  EXPECT_EQ(formatQty(1.25), "1.25");
  EXPECT_EQ(formatQty(2), "2");
  // Quantities keep three significant digits, so a larger one turns to exponent form.
  EXPECT_EQ(formatQty(1234.5), "1.23e+03");

  sales::SaleDetailLine three{.TaxRateBP = 2000, .Qty = 3, .TaxAmount = 167, .LineTotal = 1000};
  // The unit price is the net line total over the quantity: (1000 - 167) / 3 = 277.67, rounded to
  // £2.78.
  EXPECT_EQ(invoiceLineSub("en", " - ", false, three), "Unit price: £2.78 - VAT 20.00%");
  three.LineDiscount = 50;
  // The discount leaves the price at £2.78, since it is worked out from the line total as it
  // stands; just the note is added.
  EXPECT_EQ(invoiceLineSub("en", " · ", true, three), "Unit price: £2.78 (after discount) · VAT 20.00%");
  // With no quantity there is nothing to divide by, and the whole text is left out.
  three.Qty = 0;
  EXPECT_EQ(invoiceLineSub("en", " - ", false, three), "");

  dbtest::ScopedTZ tokyo("Asia/Tokyo");
  // 23:00 and 00:30 in Tokyo, on two dates.
  EXPECT_EQ(timeOfSupply("2026-03-13T14:00:00Z", "2026-03-13T15:30:00Z", "en"), "13/03/2026");
  // 15:10Z and 15:30Z are 00:10 and 00:30 in Tokyo, both on the 14th. A supply on the day of issue
  // needs no date of its own, and neither does a time that cannot be parsed.
  EXPECT_EQ(timeOfSupply("2026-03-13T15:10:00Z", "2026-03-13T15:30:00Z", "en"), "");
  EXPECT_EQ(timeOfSupply("yesterday", "2026-03-13T15:30:00Z", "en"), "");

  struct row {
    std::string from, to, lo, hi;
  };
  // Tokyo is nine hours ahead, so its 14 March runs from 15:00Z on the 13th to 14:59:59Z on the
  // 14th. An empty bound stays empty, and a day that does not exist passes through unchanged.
  for (const auto& c : std::vector<row>{
           {"2026-03-14", "2026-03-14", "2026-03-13T15:00:00Z", "2026-03-14T14:59:59Z"},
           {"", "2026-02-28", "", "2026-02-28T14:59:59Z"},
           {"2026-02-30", "soon", "2026-02-30", "soon"},
       }) {
    SCOPED_TRACE(c.from + " " + c.to);
    EXPECT_EQ(invoiceUTCBounds(c.from, c.to), std::pair(c.lo, c.hi));
  }
  // The translations are shared by the whole process, so they are reset for tests that run later.
  l10n::ResetI18nForTest();
}

}  // namespace
}  // namespace cv::pages::refunds
