// The sales journal and its receipt pages on the real server over a real,
// migrated database.

#include "internal/pages/refunds/journal.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/l10n/translate.h"
#include "internal/pages/refunds/invoices.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/sales.h"
#include "internal/pos/void_sale.h"
#include "internal/render/shell.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::refunds {
namespace {

// Every test starts from the database PagesTest provides, plus one item and one other paired till,
// t2, named Back bar. The settings store is put on deps_ before the routes are registered, and the
// server starts last, once both route sets are in place. Tests change what the pages show by
// writing rows or settings and then fetching the page again.
class JournalTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)");
    Exec("INSERT INTO tills (id, name, last_seen_at) VALUES ('t2', 'Back bar', '2026-03-14T09:00:00Z')");
    registerJournal(router_, deps_, sale_services_);
    registerInvoices(router_, deps_);
    Serve();
  }
  // ASSERT_TRUE inside a helper leaves only the helper, so after a failed statement the test is
  // marked failed but its next line still runs. The same holds for Put and Sale.
  void Exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  void Put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), key, value)) << key;
  }
  // Several tests fill this by position, as in {"c", "R-300", "", "2026-03-14T12:02:00Z", "17"},
  // where 17 lands in display. A new field therefore belongs at the end, and designated
  // initializers must also follow this order.
  struct sale {
    std::string id, receipt;
    std::string till = "";
    std::string created = "2026-03-14T12:00:00Z";
    std::string display = "";
    std::string type = "sale";
    int64_t discount = 0;
  };
  // Stores a sale of 500 minor units, which the journal shows as £5.00, together with one line
  // whose id is the sale's id plus "-l". No payment row is written, and tests that need one insert
  // it themselves.
  void Sale(const sale& s) {
    auto p = sales::salestest::Sale(s.id, s.receipt, 500);
    p.TillID = s.till;
    p.CreatedAt = s.created;
    p.DisplayNo = s.display;
    p.SaleType = s.type;
    p.DiscountTotal = s.discount;
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), p)) << s.id;
    auto l = sales::salestest::Line(s.id + "-l", s.id, 1);
    ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, fx_->db(), std::vector<sales::SaleLineRow>{l}));
  }
  // The receipt numbers the answer lists, in its order.
  static std::vector<std::string> Listed(const std::string& html) {
    std::vector<std::string> out;
    // The pattern needs the class and the receipt attribute side by side in this order, so a
    // change to the row's markup shows up here as an empty list. The raw string carries the
    // delimiter re because the pattern itself contains a bracket followed by a quote, which would
    // end a plain raw string.
    static const std::regex re(R"re(class="journal-entry" data-receipt-no="([^"]*)")re");
    // A default-built iterator marks the end of the matches. The iterators point into html, so the
    // string has to outlive the loop, which a caller's response body does.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  }
  using list = std::vector<std::string>;
};

TEST_F(JournalTest, FragmentFiltersByTillDayAndNumber) {
  // The five sales of 14 March 2026 are a minute apart, so newest first gives f, d, c, b, a, with
  // e from 2024 last, whatever order they are inserted in.
  Sale({"a", "R-117", "", "2026-03-14T12:00:00Z"});
  Sale({"b", "R-170", "", "2026-03-14T12:01:00Z"});
  // Its receipt number does not contain 17 but its order number is 17, so a search for 17 has to
  // look at both.
  Sale({"c", "R-300", "", "2026-03-14T12:02:00Z", "17"});
  Sale({"d", "T2-117", "t2", "2026-03-14T12:03:00Z"});
  // No till t9 is in the tills table, so this sale stands for one whose till is no longer paired.
  // Its date is a real leap day, which the day filter must accept.
  Sale({"e", "T9-5", "t9", "2024-02-29T12:00:00Z"});
  // The percent sign tests two things: a search for it must be taken literally and not as an SQL
  // wildcard that lists everything, and the link to the receipt must escape it.
  Sale({"f", "R-100%", "", "2026-03-14T12:04:00Z"});

  struct row {
    std::string query;
    list want;
    std::string selected;  // the till option marked as chosen
  };
  // A till parameter that is present but empty means this till, while a missing one means all
  // tills. An unknown till or an impossible day such as month 13 is ignored and does not empty the
  // list. The search for 17 finds T2-117 and R-117, which end in it, and R-300 by its order
  // number, but not R-170, where 17 stands in the middle. The plus signs in the last row decode to
  // spaces, which are trimmed.
  const std::vector<row> rows = {
      {"", {"R-100%", "T2-117", "R-300", "R-170", "R-117", "T9-5"}, "all"},
      {"?till=", {"R-100%", "R-300", "R-170", "R-117"}, ""},
      {"?till=t2", {"T2-117"}, "t2"},
      {"?till=nobody", {"R-100%", "T2-117", "R-300", "R-170", "R-117", "T9-5"}, "all"},
      {"?day=2024-13-01", {"R-100%", "T2-117", "R-300", "R-170", "R-117", "T9-5"}, "all"},
      {"?day=2024-02-29", {"T9-5"}, "all"},
      {"?q=17", {"T2-117", "R-300", "R-117"}, "all"},
      {"?q=%25", {"R-100%"}, "all"},
      {"?q=+R-170+&till=", {"R-170"}, ""},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.query);
    // The row's leading question mark is dropped and the rest joined on, so "?till=t2" is fetched
    // as /ui/journal?limit=full&till=t2. The empty row needs its own branch because substr(1)
    // throws on an empty string.
    auto res = Get("/ui/journal?limit=full" + (c.query.empty() ? "" : "&" + c.query.substr(1)), cashier_token_);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Listed(res.body), c.want);
    // The filter must show what was really applied, so a till nobody knows comes back with the
    // option for all tills selected.
    EXPECT_NE(res.body.find("<option value=\"" + c.selected + "\" selected>"), std::string::npos) << res.body;
  }

  auto rows_of = Get("/ui/journal?limit=full", cashier_token_).body;
  EXPECT_NE(rows_of.find("href=\"/journal/R-100%25\""), std::string::npos) << "receipt numbers are escaped in links";
  EXPECT_NE(rows_of.find("Back bar"), std::string::npos);
  EXPECT_NE(rows_of.find("Unknown till"), std::string::npos) << "a till no longer paired";
  // Six sales are stored, so a count of five proves that the short list was cut.
  EXPECT_EQ(Listed(Get("/ui/journal", cashier_token_).body).size(), 5u) << "the short list without limit=full";
  EXPECT_NE(Get("/ui/journal?q=nothing-at-all", cashier_token_).body.find("data-testid=\"journal-empty\""),
            std::string::npos);

  // The 26 letters and the digits 0 to 5 make up the 32 code points that are kept, so the search
  // field must come back without 6789ÄÖÜß.
  const std::string long_q = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ÄÖÜß";  // 40 code points
  auto cut = Get("/ui/journal?q=" + http::QueryEscape(long_q), cashier_token_);
  EXPECT_NE(cut.body.find("value=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\""), std::string::npos) << cut.body;
  // The outer spaces go before the cut and do not count towards it: 4 letters and 30 x are 34 code
  // points, of which 4 and 28 stay. Each of the four letters takes two bytes in UTF-8, so a cut by
  // bytes would keep only 24 x.
  EXPECT_EQ(journalSearch("  " + std::string("ÄÖÜß") + std::string(30, 'x') + "  "),
            "ÄÖÜß" + std::string(28, 'x'));
}

TEST_F(JournalTest, TruncationNoticeOnlyBeyondTheLimit) {
  sales::SalesRepo repo;
  // This makes 101 sales, one more than the full list shows. They are a second apart, from
  // 10:00:00 for N-000 to 10:01:40 for N-100, so N-100 must come first and N-000 is the one left
  // out.
  for (int i = 0; i < 101; ++i) {
    auto p = sales::salestest::Sale(fmt::format("s{:03d}", i), fmt::format("N-{:03d}", i), 100);
    p.CreatedAt = fmt::format("2026-03-14T10:{:02d}:{:02d}Z", i / 60, i % 60);
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), p));
  }
  auto over = Get("/ui/journal?limit=full", cashier_token_);
  EXPECT_EQ(Listed(over.body).size(), 100u);
  EXPECT_EQ(Listed(over.body).front(), "N-100");
  EXPECT_NE(over.body.find("data-testid=\"journal-truncated\""), std::string::npos);
  // Removing the oldest sale leaves exactly 100. The list is just as long as before, so the notice
  // has to depend on whether more sales exist and not on the list being full.
  Exec("DELETE FROM sales WHERE id = 's000'");
  auto exact = Get("/ui/journal?limit=full", cashier_token_);
  EXPECT_EQ(Listed(exact.body).size(), 100u);
  EXPECT_EQ(exact.body.find("data-testid=\"journal-truncated\""), std::string::npos);
}

TEST_F(JournalTest, AFollowingTillSaysWhereOtherTillsSalesAre) {
  // With a main till's address set, this till follows another one, and its journal may lack what
  // the other tills sold. The note about that appears when the operator picks all tills, not on
  // the first load and not when the list is narrowed to this till.
  Put("sync.primary_url", "https://main.local:8080");
  Sale({"a", "R-1"});
  EXPECT_EQ(Get("/ui/journal?limit=full", cashier_token_).body.find("journal-replica-note"), std::string::npos)
      << "not on the first load";
  EXPECT_NE(Get("/ui/journal?limit=full&till=all", cashier_token_).body.find("journal-replica-note"),
            std::string::npos);
  EXPECT_EQ(Get("/ui/journal?limit=full&till=", cashier_token_).body.find("journal-replica-note"),
            std::string::npos);
}

// A receipt of another till, which this till keeps only in its copy, opens a
// page that names the till that sold it and where it is refunded, not "page
// not found".
TEST_F(JournalTest, AReceiptOfAnotherTillSaysWhereItIsRefunded) {
  // The row goes into mirror_sales and not into sales, so this till has no sale of its own under
  // the number. answerSaleOnAnotherTill finds the copy, sees that t2 is not one of this till's ids
  // and answers with the message that names Back bar.
  Exec("INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, origin_till_name, receipt_no, status, "
       "sale_type, tender_type, currency, subtotal, discount_total, tax_total, total, rounding, "
       "service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, "
       "received_at) VALUES ('m-39', 1, 'e1', 't2', 'Back bar', '2-000000039', 'completed', 'sale', 'cash', 'GBP', "
       "730, 0, 0, 730, 0, 0, 0, 0, 0, '2027-01-02T09:00:00Z', '2027-01-02', '2027-01-02T09:00:01Z')");
  auto page = Get("/journal/2-000000039", cashier_token_);
  // The explanation is still sent as a 404, since the receipt has no page on this till.
  EXPECT_EQ(page.status, 404);
  const std::string shown = testing::ShownText(page.body);
  EXPECT_NE(shown.find("This sale is on another till"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Receipt 2-000000039 was sold on Back bar."), std::string::npos) << shown;
  EXPECT_NE(shown.find("refund it on Back bar or on the main till"), std::string::npos) << shown;
  EXPECT_NE(testing::ShownText(Get("/journal/2-000000039?lang=tr", cashier_token_).body).find("ana kasada"),
            std::string::npos);
  // No copy exists under this number, so there is no till to name and the plain not-found answer
  // stands.
  EXPECT_EQ(Get("/journal/9-000000001", cashier_token_).status, 404) << "a receipt nobody holds is not found";
}

// A voided sale's page says who voided it and why, and on the main till
// the till another till's void came from, by its name.
TEST_F(JournalTest, AVoidedSaleSaysWhoVoidedItAndWhy) {
  Sale({.id = "v1", .receipt = "R-1"});
  Sale({.id = "v2", .receipt = "R-2", .till = "t2"});
  // v1 is voided here and v2 as a void that came from till t2. The page must tell them apart: the
  // first names just the person, the second the person and the till.
  ASSERT_TRUE(pos::VoidSale(ctx_, fx_->db(), {.SaleID = "v1", .ActorID = manager_, .Reason = "wrong item"}));
  ASSERT_TRUE(pos::VoidSale(ctx_, fx_->db(),
                            {.SaleID = "v2", .From = pos::VoidFrom::kTillJournal, .TillID = "t2",
                             .ActorID = manager_, .Reason = "customer left", .TillName = "Back bar"}));
  // The two code points are Unicode's first strong isolate and its closing mark. The page puts
  // them around an inserted name so that a Latin name keeps its place in right-to-left text, and
  // the expected name must carry them too. The name is read from the users table, and the fallback
  // "?" makes a failed read show up as a mismatch.
  const std::string max = "\u2068" + fx_->db().QueryRow(ctx_, "SELECT display_name FROM users WHERE id = ?", manager_)
                                         .Get<std::string>()
                                         .value_or("?") +
                          "\u2069";
  // English and Arabic cover both writing directions.
  for (const std::string locale : {"en", "ar"}) {
    SCOPED_TRACE(locale);
    auto here = Get("/journal/R-1?lang=" + locale, cashier_token_);
    ASSERT_EQ(here.status, 200) << here.body;
    // The order is checked as well as the presence: the void block first, then who voided the
    // sale, then the reason.
    EXPECT_TRUE(testing::AppearInOrder(here.body, {"data-testid=\"journal-void\"",
                                             l10n::TM(locale, "journal.detail.voided_by", {{"name", max}}),
                                             l10n::TM(locale, "journal.detail.void_reason", {{"reason", "wrong item"}})}));
    auto there = Get("/journal/R-2?lang=" + locale, cashier_token_);
    ASSERT_EQ(there.status, 200) << there.body;
    EXPECT_NE(there.body.find(l10n::TM(locale, "journal.detail.voided_on_till",
                                       {{"name", max}, {"till", "\u2068Back bar\u2069"}})),
              std::string::npos)
        << there.body;
  }
  // A sale that was not voided must not show the block at all, not even empty.
  Sale({.id = "c1", .receipt = "R-3"});
  EXPECT_EQ(Get("/journal/R-3", cashier_token_).body.find("journal-void"), std::string::npos) << "a sale standing";
}

// The journal names a refund as one, in the words of the sale screen's
// recent sales, and shows its money going out; the sale beside it reads as
// a sale.
TEST_F(JournalTest, ARefundSaysItIsOne) {
  Sale({.id = "s1", .receipt = "R-1", .created = "2026-03-14T12:00:00Z"});
  Sale({.id = "r1", .receipt = "R-2", .created = "2026-03-14T12:10:00Z", .type = "return"});
  for (const std::string locale : {"en", "ar"}) {
    SCOPED_TRACE(locale);
    auto res = Get("/ui/journal?limit=full&lang=" + locale, cashier_token_);
    ASSERT_EQ(res.status, 200) << res.body;
    // Cuts one entry out of the list, from its class attribute to the end of its table row, so
    // that a check on one receipt cannot be met by its neighbour. A receipt that is not listed
    // gives an empty string.
    auto row = [&](std::string_view receipt) {
      const size_t at = res.body.find("class=\"journal-entry\" data-receipt-no=\"" + std::string(receipt) + "\"");
      return at == std::string::npos ? std::string() : res.body.substr(at, res.body.find("</tr>", at) - at);
    };
    const std::string refund =
        "data-testid=\"journal-row-refund\">" + l10n::T(locale, "journal.kind.return").str() + "<";
    EXPECT_NE(row("R-2").find(refund), std::string::npos) << row("R-2");
    // This is the minus sign U+2212 and not the keyboard hyphen. The difference matters because
    // the row itself contains a hyphen in its receipt number, which would match in sale and refund
    // alike.
    EXPECT_NE(row("R-2").find("−"), std::string::npos) << row("R-2");
    EXPECT_EQ(row("R-1").find("journal-row-refund"), std::string::npos) << row("R-1");
    EXPECT_EQ(row("R-1").find("−"), std::string::npos) << row("R-1");
    // The literal amounts are written the English way, so they are compared in that language
    // alone; the sign and the refund label are checked in both.
    if (locale == "en") {
      EXPECT_NE(row("R-2").find(">−£5.00<"), std::string::npos) << row("R-2");
      EXPECT_NE(row("R-1").find(">£5.00<"), std::string::npos) << row("R-1");
    }
  }
}

TEST_F(JournalTest, PageOffersInvoicesOnlyToReportsWhileASellerIsNamed) {
  auto page = Get("/journal", manager_token_);
  ASSERT_EQ(page.status, 200);
  // The page itself loads the list through htmx and must ask for the full one, since a request
  // without limit=full gets the short list.
  EXPECT_NE(page.body.find("hx-get=\"/ui/journal?limit=full\""), std::string::npos);
  // The invoices link needs two things at once. A manager without a seller name does not see it, a
  // manager with one does, and a cashier with one still does not.
  EXPECT_EQ(page.body.find("href=\"/invoices\""), std::string::npos);
  Put("invoice.seller_name", "Corner Shop");
  EXPECT_NE(Get("/journal", manager_token_).body.find("href=\"/invoices\""), std::string::npos);
  EXPECT_EQ(Get("/journal", cashier_token_).body.find("href=\"/invoices\""), std::string::npos);
}

// The journal and its receipt page call a plug-in's tender by its entry's
// label, published with the tenders' names.
TEST_F(JournalTest, APlugInsTenderIsCalledByItsEntrysLabel) {
  Exec("INSERT INTO payment_methods (id, name, type, is_active, plugin_id) VALUES ('t4card', 'T4 Card', 'card', 1, "
       "'acme-pay')");
  // The label lives in the payment_methods table, and the pages take it from the names published
  // to the renderer, so the row has to be inserted before this call.
  deps_.PublishTenderNames(ctx_);
  struct reset {
    // The published names outlive this test's fixture, so they are cleared when the test ends. A
    // destructor does it because a failed ASSERT returns early and would skip a plain call at the
    // bottom.
    ~reset() { render::InitTenderNames({}); }
  } done;
  Sale({"s1", "R-1"});
  // The sale helper has no field for the tender, so it is set afterwards. The sale's tender and
  // the payment row are two separate places where the label has to appear.
  Exec("UPDATE sales SET tender_type = 't4card' WHERE id = 's1'");
  Exec("INSERT INTO payments (id, sale_id, method_id, amount) VALUES ('p1', 's1', 't4card', 500)");
  auto detail = Get("/journal/R-1?lang=en", cashier_token_);
  ASSERT_EQ(detail.status, 200);
  const auto payments = detail.body.find("data-testid=\"journal-payments\"");
  ASSERT_NE(payments, std::string::npos);
  // The search starts at the payments block, so the same label higher up on the page cannot
  // satisfy it.
  EXPECT_NE(detail.body.find("<tr><td>T4 Card</td>", payments), std::string::npos) << detail.body.substr(payments, 600);
  // The method's id may be used inside the markup but must not be shown as text.
  EXPECT_EQ(detail.body.find(">t4card<"), std::string::npos);
  auto list = Get("/ui/journal?limit=full&lang=en", cashier_token_);
  EXPECT_NE(list.body.find("T4 Card"), std::string::npos) << list.body;
}

// A sale that took no payment (discounted to nothing, or its refund) says
// so, on its receipt page and in the list, in the shop's language.
TEST_F(JournalTest, ASaleThatTookNoPaymentSaysSo) {
  Sale({"s1", "R-1"});
  // The amounts stay consistent: 475 less a discount of 475 leaves 0. The stored tender is the
  // word unknown, which the page must read as no payment because nothing was due.
  Exec("UPDATE sales SET tender_type = 'unknown', subtotal = 475, discount_total = 475, total = 0 WHERE id = 's1'");
  for (const std::string lang : {"en", "ar", "fa", "tr"}) {
    SCOPED_TRACE(lang);
    const std::string none = l10n::T(lang, "journal.tender.none").str();
    const std::string unknown = l10n::T(lang, "journal.tender.unknown").str();
    auto detail = Get("/journal/R-1?lang=" + lang, cashier_token_);
    ASSERT_EQ(detail.status, 200);
    EXPECT_NE(detail.body.find("<span class=\"tag\">" + none + "</span>"), std::string::npos) << detail.body;
    EXPECT_NE(detail.body.find("data-testid=\"journal-no-payment\">" + none + "<"), std::string::npos);
    EXPECT_EQ(detail.body.find(">" + unknown + "<"), std::string::npos) << "not a payment nobody knows";
    auto list = Get("/ui/journal?limit=full&lang=" + lang, cashier_token_);
    EXPECT_NE(list.body.find(">" + none + "<"), std::string::npos) << list.body;
  }
  // The loop compares the page with the same translation lookup the test makes, so it would not
  // notice a changed wording. This line fixes the English text itself.
  EXPECT_EQ(l10n::T("en", "journal.tender.none").str(), "No payment");
}

TEST_F(JournalTest, ReceiptPageLinksASaleAndItsRefunds) {
  // The invoice form further down depends on a seller being named, so this has to be set before
  // the page is fetched.
  Put("invoice.seller_name", "Corner Shop");
  Sale({"s1", "R-1", "", "2026-03-14T12:00:00Z", "42"});
  Sale({"r1", "R-2", "", "2026-03-14T12:10:00Z", "", "return"});
  Sale({"r2", "R-3", "", "2026-03-14T12:20:00Z", "", "return"});
  // In a link, sale_id is the refund and original_sale_id the sale it refunds. One sale may have
  // several, as here with r1 and r2.
  Exec("INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES ('l1', 'r1', 's1'), ('l2', 'r2', 's1')");

  auto missing = Get("/journal/R-404", cashier_token_);
  EXPECT_EQ(missing.status, 404);
  // No till is known for this number, so the answer is the plain text and not the page about
  // another till.
  EXPECT_EQ(missing.body, "404 page not found\n");

  auto sale = Get("/journal/R-1", cashier_token_);
  ASSERT_EQ(sale.status, 200) << sale.body;
  EXPECT_NE(sale.body.find("href=\"/refund/R-1\""), std::string::npos);
  EXPECT_NE(sale.body.find("hx-post=\"/api/print/receipt/R-1\""), std::string::npos);
  // The sale's page lists refunds oldest first, the opposite of the journal. Both positions are
  // looked up from the start of the returns block.
  const auto returns = sale.body.find("data-testid=\"journal-returns\"");
  ASSERT_NE(returns, std::string::npos);
  EXPECT_LT(sale.body.find("href=\"/journal/R-2\"", returns), sale.body.find("href=\"/journal/R-3\"", returns))
      << "oldest refund first";
  EXPECT_NE(sale.body.find("<strong dir=\"ltr\">42</strong>"), std::string::npos) << "the order number";
  EXPECT_NE(sale.body.find("data-testid=\"journal-invoice-form\""), std::string::npos);

  auto refund = Get("/journal/R-2", cashier_token_);
  ASSERT_EQ(refund.status, 200);
  EXPECT_EQ(refund.body.find("href=\"/refund/"), std::string::npos) << "no refund of a refund";
  EXPECT_NE(refund.body.find("data-testid=\"journal-original\""), std::string::npos);
  EXPECT_NE(refund.body.find("href=\"/journal/R-1\""), std::string::npos);
  EXPECT_EQ(refund.body.find("journal-invoice-form"), std::string::npos) << "a refund is never invoiced";

  // Once invoiced, the sale shows its invoice and the refund its credit note.
  ASSERT_EQ(PostForm("/api/invoices/issue", cashier_token_, {{"receipt_no", "R-1"}, {"customer_name", "Sam"}}).status,
            200);
  // The refund was inserted as rows and did not go through the refund screen, so its credit note
  // is asked for here. It comes after the invoice because it credits that invoice, and the numbers
  // INV-000001 and INV-000002 show that both draw on one series.
  maybeIssueCreditNote(ctx_, deps_, "R-2", "s1", manager_);
  EXPECT_NE(Get("/journal/R-1", cashier_token_).body.find("href=\"/invoice/INV-000001\""), std::string::npos);
  auto credited = Get("/journal/R-2", cashier_token_).body;
  EXPECT_NE(credited.find("href=\"/invoice/INV-000002\""), std::string::npos);
  EXPECT_NE(credited.find("Credit note"), std::string::npos);
}

TEST_F(JournalTest, ADiscountReadsAsTakenOffOnASaleAndOnItsReturn) {
  // Both rows store the discount as a positive 6, and both pages must show -£0.06. The return does
  // not turn the sign round, although its total is money going out.
  Sale({.id = "s1", .receipt = "R-1", .discount = 6});
  Sale({.id = "r1", .receipt = "R-2", .type = "return", .discount = 6});
  for (const std::string receipt : {"R-1", "R-2"}) {
    SCOPED_TRACE(receipt);
    auto page = Get("/journal/" + receipt, cashier_token_);
    ASSERT_EQ(page.status, 200) << page.body;
    // The capture runs to the next tag, so the whole amount is compared, sign included.
    static const std::regex re(R"re(data-testid="journal-discount">([^<]*)<)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, re));
    EXPECT_EQ(m[1].str(), "-£0.06");
  }
}

// The receipt page lists each charge of the sale by its own name and
// amount: the service charge by the shop's word, a plug-in's by its label.
TEST_F(JournalTest, EachChargeIsListedByItsOwnName) {
  Sale({.id = "s1", .receipt = "R-1"});
  // Amounts are in minor units, so 50 reads £0.50. The rows must come out in the order of seq.
  Exec("INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor) VALUES "
       "('s1', 0, 'service_charge', '', 50), ('s1', 1, 'bag_levy', 'Bag levy', 10), ('s1', 2, 'eco_fee', 'Eco fee', 4)");
  auto page = Get("/journal/R-1?lang=en", cashier_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  // The two captures are the charge's name and its amount, joined below as "Bag levy £0.10". The
  // key in data-charge is matched but not compared.
  static const std::regex re(R"re(data-testid="journal-charge" data-charge="[^"]*"><th scope="row">([^<]*)</th><td>([^<]*)<)re");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), re); it != std::sregex_iterator(); ++it) {
    rows.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(rows, (list{"Service charge £0.50", "Bag levy £0.10", "Eco fee £0.04"})) << page.body;
}

// A sale's page lists its lines at the shelf price the basket showed, so they
// add up to the subtotal under them whether the shop's prices hold their tax
// or have it added on top: a coffee of 2.35 and two bagels of 3.50 at 8 %.
TEST_F(JournalTest, TheLinesAddUpToTheSubtotalUnderThem) {
  // The lines are 235 and 2 x 350 = 700, so the subtotal is 935 either way. With tax added on top,
  // 8 % of 935 is 74.8, rounded to 75, and the total is 1010. With tax included, the share is 935
  // x 8 / 108 = 69.3, rounded to 69, and the total stays 935.
  struct Case {
    bool inclusive;
    std::string receipt;
    list line_totals;
    std::string subtotal, tax, total;
  } cases[] = {
      {false, "R-X", {"£2.35", "£7.00"}, "£9.35", "£0.75", "£10.10"},
      {true, "R-I", {"£2.35", "£7.00"}, "£9.35", "£0.69", "£9.35"},
  };
  Exec("INSERT INTO items (id, name, base_price) VALUES ('coffee', 'Coffee', 235), ('bagel', 'Bagel', 350)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    pos::SaleInput in;
    in.ActorID = cashier_;
    in.CashierID = cashier_;
    in.ReceiptNo = c.receipt;
    in.TaxInclusive = c.inclusive;
    // The test enters no stock for the two items, so the sale must be allowed to take it below
    // zero.
    in.AllowNegativeInventory = true;
    for (auto [id, name, qty, price] : {std::tuple{"coffee", "Coffee", 1.0, 235}, {"bagel", "Bagel", 2.0, 350}}) {
      pos::SaleLineInput l;
      l.ItemID = id;
      l.Name = name;
      l.Qty = qty;
      l.UnitPrice = money::Money::FromMinor(price);
      l.TaxRateBasisPoints = 800;
      l.LocationID = "loc_main";
      in.Lines.push_back(l);
    }
    pos::PaymentInput cash;
    cash.MethodID = "cash";
    // The payment matches the total of the case exactly, so no change is involved.
    cash.Amount = money::Money::FromMinor(c.inclusive ? 935 : 1010);
    in.Payments = {cash};
    // The sale goes through the real selling code and not the fixture's helper, because the
    // figures it computes and stores are what the page is tested on.
    auto sold = pos::CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(sold) << sold.error().message();

    auto page = Get("/journal/" + c.receipt + "?lang=en", cashier_token_);
    ASSERT_EQ(page.status, 200) << page.body;
    // Matches table rows that end in three plain cells and captures the last one, the line's
    // total. The rows under the lines have a heading cell and a single value, so they are not
    // picked up.
    static const std::regex line_re(R"re(<td>[^<]*</td><td>(?:—|[^<]*)</td><td>([^<]*)</td></tr>)re");
    list totals;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), line_re); it != std::sregex_iterator();
         ++it) {
      totals.push_back((*it)[1].str());
    }
    EXPECT_EQ(totals, c.line_totals) << page.body;
    // Reads the value beside a label in the totals. A missing label gives "(no row)", which makes
    // the failure message say what went wrong.
    auto row = [&](std::string_view key) {
      std::smatch m;
      std::regex re("<th scope=\"row\">" + std::string(key) + "</th><td[^>]*>([^<]*)<");
      return std::regex_search(page.body, m, re) ? m[1].str() : std::string("(no row)");
    };
    EXPECT_EQ(row("Subtotal"), c.subtotal);
    EXPECT_EQ(row("Tax"), c.tax);
    EXPECT_EQ(row("Total"), c.total);
  }
}

}  // namespace
}  // namespace cv::pages::refunds
