// The on-screen receipt as the program's own templates and catalogues draw
// it: what each line, total and payment shows.

#include "internal/pages/papers/receipt_view.h"

#include <gtest/gtest.h>

#include "internal/render/funcs.h"
#include "internal/render/translate_mode.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/sales.h"

namespace cv::pages::papers {
namespace {

using money::Money;

// Prices are minor units, so 199 is £1.99, and the tax rate is 2000 basis points, 20 %, for all
// lines made here. An empty order type is a line without a mark of its own: beside a takeaway line
// the receipt labels it "Eat in".
pos::SaleLineInput Line(std::string name, double qty, int64_t price, std::string order_type = "") {
  pos::SaleLineInput l;
  l.Name = std::move(name);
  l.Qty = qty;
  l.UnitPrice = Money::FromMinor(price);
  l.TaxRateBasisPoints = 2000;
  l.OrderType = std::move(order_type);
  return l;
}

// The amount is what the customer handed over, with the change still in it: Pay("cash", 2000, 350)
// settles a sale of 1650.
pos::PaymentInput Pay(std::string method, int64_t amount, int64_t change = 0) {
  pos::PaymentInput p;
  p.MethodID = std::move(method);
  p.Amount = Money::FromMinor(amount);
  p.ChangeGiven = Money::FromMinor(change);
  return p;
}

class ReceiptViewTest : public testing::PagesTest {};

// Each case draws the whole receipt in English with renderReceipt and searches the raw HTML, so an
// expectation may hold tags and attributes as well as wording. A change to the markup of a line or
// payment can therefore fail this test though the receipt reads the same.
TEST_F(ReceiptViewTest, ShowsLinesTotalsAndPayments) {
  struct Case {
    std::string name;
    std::vector<pos::SaleLineInput> lines;
    std::vector<pos::PaymentInput> pays;
    receiptInputs in;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  receiptInputs inclusive{.TaxInclusive = true};
  // Three teas at 199 make 597; 20 % on top is 119.4, rounded to 119, and 597 + 119 gives the 716
  // to pay.
  receiptInputs exclusive{.Subtotal = 597, .TaxTotal = 119, .Total = 716, .TaxInclusive = false};
  receiptInputs exclusive_untaxed_design = exclusive;
  exclusive_untaxed_design.Design.ShowTax = false;
  // With tax inside the price the subtotal is already the total. The 20 % within 597 is 597 / 6 =
  // 99.5, stored as 100, and leaving that row out takes nothing from the sum, so the design may
  // hide it.
  receiptInputs inclusive_untaxed_design{.Subtotal = 597, .TaxTotal = 100, .Total = 597, .TaxInclusive = true};
  inclusive_untaxed_design.Design.ShowTax = false;
  // Weighed runs parallel to the sale's lines by position: this one entry speaks for the first
  // line, and a quantity of 1.5 then reads "1.500 kg" instead of a count.
  receiptInputs weighed{.TaxInclusive = true, .Weighed = {true}};
  // The rate is in basis points and the discount in minor units: 1000 is 10 %, and 10 % of a 600
  // sale is the 60 taken off. The case expects both, the 10 and the −£0.60.
  receiptInputs percent{.TaxInclusive = true, .SaleDiscount = 60, .SaleDiscountType = "percent", .SaleDiscountRaw = 1000};
  // Automatic printing is on as well, yet with no printer there is no print to follow, so the case
  // expects no print-outcome request and no retry.
  receiptInputs no_printer{.TaxInclusive = true, .PrinterUnavailable = true, .AutoPrintWatch = true, .ReceiptPolicy = "ask"};
  // The customer's language travels with the request for the print's outcome. It is JSON inside an
  // HTML attribute, so the case expects its quotes in escaped form.
  receiptInputs prints{.TaxInclusive = true, .AutoPrintWatch = true, .CustomerLocale = "tr"};
  receiptInputs skus = inclusive;
  skus.Design.ShowSKU = true;
  pos::SaleLineInput tea_sku = Line("Tea", 1, 199);
  tea_sku.SKU = "TEA-01";
  pos::PaymentInput card = Pay("card", 700);
  card.MaskedPAN = "**** 4242";
  card.AuthCode = "A1B2C3";
  // A reference is present, so finding no REF-CARD in the page means that card payments leave it
  // out, not that there was none to show. Vouchers and bank transfers do print theirs.
  card.Reference = "REF-CARD";
  card.TipAmount = Money::FromMinor(100);
  pos::PaymentInput bare_card = Pay("card", 700);
  bare_card.MaskedPAN = "**** 4242";
  bare_card.Reference = "REF-CARD";
  pos::PaymentInput voucher = Pay("voucher", 300);
  voucher.VoucherID = "GV-9";
  voucher.Reference = "birthday";
  pos::PaymentInput referenced = Pay("bank_transfer", 400);
  referenced.Reference = "TR-77";
  // Read each entry as name, lines, payments, inputs, texts shown, texts hidden. Where no shown
  // texts are given, as for the all-takeaway order, the receipt's number, its reset time and the
  // hidden texts are still checked.
  const std::vector<Case> cases = {
      {"the item's code beside its name where the design shows codes", {tea_sku}, {Pay("cash", 199)}, skus,
       {R"(<span class="receipt-line-name">Tea <span class="muted">TEA-01</span></span>)"}, {}},
      {"no code where the design hides codes", {tea_sku}, {Pay("cash", 199)}, inclusive,
       {R"(<span class="receipt-line-name">Tea</span>)"}, {"TEA-01"}},
      {"a card leg: its masked number and authorisation code, no reference, then its tip", {Line("Soup", 1, 700)},
       {card}, inclusive,
       {R"(<bdi dir="ltr">**** 4242</bdi> Auth code <bdi dir="ltr">A1B2C3</bdi></span>)", "£7.00",
        R"(<span class="receipt-payment-extra">Tip £1.00</span>)"},
       {"REF-CARD"}},
      {"a card leg without an authorisation code", {Line("Soup", 1, 700)}, {bare_card}, inclusive,
       {R"(<bdi dir="ltr">**** 4242</bdi></span>)"}, {"Auth code", "REF-CARD", "Tip"}},
      {"a voucher leg: its id, then its reference", {Line("Soup", 1, 300)}, {voucher}, inclusive,
       {R"(<li class="receipt-payment" data-method="voucher">)", R"(<bdi dir="ltr">GV-9</bdi> <bdi>birthday</bdi></span>)"},
       {"Balance left"}},
      {"another method's reference", {Line("Soup", 1, 400)}, {referenced}, inclusive,
       {R"(<li class="receipt-payment" data-method="bank_transfer">)", R"( <bdi>TR-77</bdi></span>)"}, {}},
      {"3 × 1.99 with prices including tax", {Line("Tea", 3, 199)}, {Pay("cash", 597)}, inclusive,
       {"Tea", "× 3", "£5.97"}, {"£7.16"}},
      // The shelf price the basket showed, which the subtotal adds up, then
      // the tax added on top, also where the design hides tax: without it
      // the receipt would not reach its total.
      {"3 × 1.99 with tax added on top", {Line("Tea", 3, 199)}, {Pay("cash", 716)}, exclusive,
       {"receipt-line-total\">£5.97<", "Subtotal", "£5.97", "Tax", "£1.19", "Total", "£7.16"},
       {"receipt-line-total\">£7.16<"}},
      {"the same with the design hiding tax", {Line("Tea", 3, 199)}, {Pay("cash", 716)}, exclusive_untaxed_design,
       {"receipt-line-total\">£5.97<", "Subtotal", "£5.97", "Tax", "£1.19", "Total", "£7.16"}, {}},
      {"prices including tax with the design hiding it", {Line("Tea", 3, 199)}, {Pay("cash", 597)},
       inclusive_untaxed_design, {"receipt-line-total\">£5.97<", "Total"}, {"Subtotal", "Tax"}},
      {"20.00 with 3.50 change: what was handed over, then the change, as on paper", {Line("Soup", 1, 1650)},
       {Pay("cash", 2000, 350)}, inclusive, {"Cash", "£20.00", "Change £3.50"}, {}},
      {"a mixed order marks every line", {Line("Soup", 1, 500, "takeaway"), Line("Bread", 1, 200)},
       {Pay("card", 700)}, inclusive, {"Mixed: eat in and takeaway", ">Takeaway<", ">Eat in<"}, {}},
      {"an all-takeaway order marks nothing", {Line("Soup", 1, 500, "takeaway"), Line("Bread", 1, 200, "takeaway")},
       {Pay("card", 700)}, inclusive, {}, {"Mixed", ">Takeaway<"}},
      {"a weighed line shows its weight in kilograms", {Line("Apples", 1.5, 300)}, {Pay("cash", 450)}, weighed,
       {"× 1.500 kg"}, {}},
      {"a percentage discount shows its rate", {Line("Soup", 1, 600)}, {Pay("cash", 540)}, percent, {"Discount", "10", "−£0.60"}, {}},
      {"no printer set up: the question, and the browser's own print for the receipt, with no word of a fault",
       {Line("Soup", 1, 600)}, {Pay("cash", 600)}, no_printer,
       {"Does the customer want a receipt?", R"(data-action="print" data-testid="receipt-browser-print">Print receipt<)"},
       {"data-testid=\"receipt-print\"", "print-outcome", "unavailable", "Retry"}},
      {"a receipt that prints by itself asks how its print ended", {Line("Soup", 1, 600)}, {Pay("cash", 600)}, prints,
       {"hx-get=\"/ui/receipt/R-0007/print-outcome\"", "&#34;customer_locale&#34;:&#34;tr&#34;", "hx-trigger=\"load\""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiptInputs in = c.in;
    in.Locale = "en";
    auto html = renderReceipt(render::FuncsFor("en"), "R-0007", c.lines, c.pays, in);
    // A failure here leaves the whole test, not just this case, because *html may only be read
    // from a result that holds a page.
    ASSERT_TRUE(html) << html.error().message();
    EXPECT_NE(html->find("#R-0007"), std::string::npos);
    EXPECT_NE(html->find("data-receipt-auto-reset=\"60\""), std::string::npos) << "the receipt resets after a minute";
    EXPECT_TRUE(testing::AppearInOrder(*html, c.shows)) << *html;
    for (const auto& s : c.hides) EXPECT_EQ(html->find(s), std::string::npos) << s << "\n" << *html;
  }
}

// The totals in the order the sale was worked out, each as money: a
// discount before the tax it lowers, vouchers sold on a row of their own so
// that the rows add up to the total, and what a voucher that paid still holds.
TEST_F(ReceiptViewTest, TotalsInTheOrderOfTheComputation) {
  struct Case {
    std::string name;
    receiptInputs in;
    std::vector<pos::SaleLineInput> lines;
    std::vector<pos::PaymentInput> pays;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  // Balances are keyed by voucher id: an entry of 1300 for GV-1 reads as "Balance left £13.00",
  // while 1200 is what it paid in this sale. With no entry the text is missing altogether and not
  // shown as £0.00.
  pos::PaymentInput voucher = Pay("voucher", 1200);
  voucher.VoucherID = "GV-1";
  // In the first case 1000 less 100 leaves 900, and the 20 % inside that is 900 / 6 = 150, not the
  // 167 inside the undiscounted 1000. In the second nothing but a voucher is sold, so 0 plus the
  // 2500 issued has to make the total.
  const std::vector<Case> cases = {
      {"a discount, then the tax on what is left",
       {.Subtotal = 1000, .TaxTotal = 150, .Total = 900, .TaxInclusive = true, .SaleDiscount = 100,
        .SaleDiscountType = "amount", .SaleDiscountRaw = 100},
       {Line("Soup", 1, 1000)},
       {Pay("card", 900)},
       {"Subtotal", "£10.00", "Discount", "−£1.00", "Tax", "£1.50", "Total", "£9.00"},
       {}},
      {"a voucher sold: its row makes up the total",
       {.Subtotal = 0, .Total = 2500, .TaxInclusive = true, .VoucherIssueTotal = 2500},
       {},
       {Pay("cash", 2500)},
       {"Subtotal", "£0.00", "Tax", "£0.00", "Vouchers issued", "£25.00", "Total", "£25.00"},
       {}},
      {"paid with a voucher: what it still holds",
       {.Subtotal = 1200, .TaxTotal = 200, .Total = 1200, .TaxInclusive = true, .VoucherBalances = {{"GV-1", 1300}}},
       {Line("Beans", 1, 1200)},
       {voucher},
       {"GV-1", "£12.00", "Balance left £13.00"},
       {"Vouchers issued"}},
      {"a voucher the ledger could not tell about shows no balance",
       {.Subtotal = 1200, .TaxTotal = 200, .Total = 1200, .TaxInclusive = true},
       {Line("Beans", 1, 1200)},
       {voucher},
       {"GV-1", "£12.00"},
       {"Balance left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiptInputs in = c.in;
    in.Locale = "en";
    auto html = renderReceipt(render::FuncsFor("en"), "R-1", c.lines, c.pays, in);
    ASSERT_TRUE(html) << html.error().message();
    const std::string text = testing::ShownText(*html);
    EXPECT_TRUE(testing::AppearInOrder(text, c.shows)) << text;
    for (const auto& s : c.hides) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

// A shop that never wrote a footer thanks the customer in the receipt's own
// language; a footer the shop wrote stays as written, isolated so that its
// punctuation stays where it was typed in a right-to-left receipt.
TEST_F(ReceiptViewTest, FooterInTheReceiptsLanguage) {
  struct Case {
    std::string locale;
    // An absent value and a blank one differ: never set brings the built-in thanks, while an empty
    // string, tried after the loop, leaves the footer out altogether.
    std::optional<std::string> stored;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"en", std::nullopt, "Thank you!"},
      {"ar", std::nullopt, "شكرًا لزيارتكم!"},
      {"fa", std::nullopt, "از خرید شما سپاسگزاریم!"},
      {"tr", std::nullopt, "Teşekkür ederiz!"},
      {"ar", "Thank you!", "Thank you!"},
      {"tr", "Danke schön", "Danke schön"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.stored.value_or("(never set)"));
    receiptInputs in{.TaxInclusive = true, .Locale = c.locale};
    in.Design.Footer = c.stored;
    auto html = renderReceipt(render::FuncsFor(c.locale), "R-1", {Line("Tea", 1, 300)}, {Pay("cash", 300)}, in);
    ASSERT_TRUE(html) << html.error().message();
    EXPECT_NE(html->find("data-testid=\"receipt-footer\"><bdi>" + c.shown + "</bdi>"), std::string::npos) << *html;
  }
  receiptInputs blank{.TaxInclusive = true, .Locale = "en"};
  blank.Design.Footer = "";
  auto html = renderReceipt(render::FuncsFor("en"), "R-1", {Line("Tea", 1, 300)}, {Pay("cash", 300)}, blank);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->find("receipt-footer"), std::string::npos) << "a footer stored blank shows none";
}

// A weight of 1.5 is written with three decimals, in Arabic digits and with the Arabic decimal
// sign. U+2068 and U+2069 isolate the number, which keeps its place between the × and the unit
// when the line runs right to left.
TEST_F(ReceiptViewTest, ArabicDigitsOnTheReceipt) {
  receiptInputs in{.TaxInclusive = true, .Locale = "ar", .Weighed = {true}};
  auto html = renderReceipt(render::FuncsFor("ar"), "R-1", {Line("Apples", 1.5, 300)}, {Pay("cash", 450)}, in);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_NE(html->find("× \u2068١٫٥٠٠\u2069 كغ"), std::string::npos) << *html;
  EXPECT_NE(html->find("إيصال"), std::string::npos);
}

// A customer who speaks another language the till has gets the paper in it;
// the screen stays in the cashier's. The signing block follows the copy's
// language too.
TEST_F(ReceiptViewTest, PrintCopyInTheCustomersLanguage) {
  struct Case {
    std::string name;
    std::string customer;
    // Whether a second copy for the paper is expected: only when the customer's language is known,
    // differs from the screen's and is one the till has. The direction is checked just for such a
    // copy.
    bool copy;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {"an Arabic-speaking customer", "ar", true, "rtl"},
      {"a Turkish-speaking customer", "tr", true, "ltr"},
      {"the cashier's own language", "en", false, ""},
      {"no language known", "", false, ""},
      {"a language the till does not have", "xx", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiptInputs in{.TaxInclusive = true, .CustomerLocale = c.customer, .Locale = "en"};
    // The signing block gives the test a label that differs by language; 907 is the counter the
    // screen must show.
    in.Fiscal.TSE = fiscal::FiscalTSESignature{.SignatureCounter = 907, .Signature = "SIG"};
    auto html = renderReceipt(render::FuncsFor("en"), "R-1", {Line("Apples", 1, 300)}, {Pay("cash", 300)}, in);
    ASSERT_TRUE(html) << html.error().message();
    const size_t copy = html->find(R"(<div class="receipt-print-copy")");
    ASSERT_EQ(copy != std::string::npos, c.copy) << *html;
    // When no copy is drawn, copy is npos and substr takes the whole page, so the check on the
    // English signing block holds for every case.
    const std::string screen = html->substr(0, copy);
    EXPECT_NE(screen.find("TSE signature counter: 907"), std::string::npos) << "the screen stays in English";
    if (!c.copy) continue;
    const std::string paper = html->substr(copy);
    EXPECT_NE(paper.find("dir=\"" + c.dir + "\""), std::string::npos) << paper;
    EXPECT_EQ(paper.find("TSE signature counter"), std::string::npos) << "the copy is all in the customer's language";
    // Only the Arabic and Turkish cases get this far, so whatever is not Arabic is looked up in
    // Turkish. A further language with a copy needs its own label here.
    EXPECT_NE(paper.find(c.customer == "ar" ? "عدّاد التواقيع" : "İmza sayacı"), std::string::npos) << paper;
  }
}

// The short card is drawn from a receipt number alone, so it has no lines to list and offers no
// print. It still carries the auto-reset attribute, as the full receipt does; the attribute's
// value is not checked here.
TEST_F(ReceiptViewTest, SaleRecordedCardShowsNoReceipt) {
  auto html = renderSaleRecorded(render::FuncsFor("en"), "R-0009");
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_NE(html->find("Sale recorded"), std::string::npos);
  EXPECT_NE(html->find("R-0009"), std::string::npos);
  EXPECT_NE(html->find("data-receipt-auto-reset"), std::string::npos);
  EXPECT_EQ(html->find("receipt-lines"), std::string::npos);
  EXPECT_EQ(html->find("Print receipt"), std::string::npos);
}

// The receipt drawn over the locale's shared table is byte for byte the one
// drawn over a copy of it, for the tenders a till takes, in each locale, with
// and without the request's print and permission answers laid over.
TEST_F(ReceiptViewTest, TheSharedTableDrawsTheSameReceipt) {
  struct Tender {
    std::string name;
    std::vector<pos::SaleLineInput> lines;
    std::vector<pos::PaymentInput> pays;
    receiptInputs in;
  };
  // The first tender mixes a counted and a weighed line: 3 × 199 = 597 and 1.5 × 300 = 450 make
  // the 1047 paid. The rest bring in order types, change, a discount without a printer and a
  // customer's copy.
  const std::vector<Tender> tenders = {
      {"cash, exact", {Line("Tea", 3, 199), Line("Apples", 1.5, 300)}, {Pay("cash", 1047)},
       {.TaxInclusive = true, .Weighed = {false, true}}},
      {"card", {Line("Soup", 1, 500, "takeaway"), Line("Bread", 1, 200)}, {Pay("card", 700)}, {.TaxInclusive = true}},
      {"cash with change given", {Line("Soup", 1, 1650)}, {Pay("cash", 2000, 350)}, {.TaxInclusive = false}},
      {"a discount, no printer", {Line("Soup", 1, 600)}, {Pay("cash", 540)},
       {.TaxInclusive = true, .SaleDiscount = 60, .SaleDiscountType = "percent", .SaleDiscountRaw = 1000,
        .PrinterUnavailable = true, .ReceiptPolicy = "ask"}},
      {"printed by itself with the customer's copy", {Line("Tea", 2, 250)}, {Pay("cash", 500)},
       {.TaxInclusive = true, .AutoPrintWatch = true, .CustomerLocale = "tr"}},
  };
  tmpl::FuncMap request_answers{{"browserprintoff", tmpl::Func([] { return true; })},
                                {"allowed", tmpl::Func([](std::string_view) { return true; })}};
  for (const std::string locale : {"en", "ar", "fa"}) {
    // The empty map is the plain case with nothing laid over. Three locales, two maps and five
    // tenders make 30 pairs of receipts.
    for (const tmpl::FuncMap& over : {tmpl::FuncMap{}, request_answers}) {
      for (const auto& t : tenders) {
        SCOPED_TRACE(locale + ", " + t.name + (over.empty() ? "" : ", with the request's answers"));
        receiptInputs in = t.in;
        in.Locale = locale;
        // One side gets a full table with the answers written into it, the other the locale and
        // the answers apart. Both draw from the same inputs, so a difference can come only from
        // how the functions are supplied.
        auto copied = renderReceipt(render::writtenOver(render::FuncsFor(locale), over), "R-0042", t.lines, t.pays, in);
        auto shared = renderReceiptIn(locale, over, "R-0042", t.lines, t.pays, in);
        ASSERT_TRUE(copied) << copied.error().message();
        ASSERT_TRUE(shared) << shared.error().message();
        EXPECT_EQ(*shared, *copied);
      }
    }
  }
}

}  // namespace
}  // namespace cv::pages::papers
