/*
 * Pins the wording, order and conditions of the preview's texts, and the answers that ask for a
 * currency or report that saving it failed. The translators run over a small English table instead
 * of the process's message catalogue, so an expected text can be read off that table. Logged
 * gathers the log lines written during a call, and Recorder stands in for a network response. The
 * shop's currency is state of the whole process, so the test that changes it sets it again before
 * it ends.
 */
#include "catimport/importpreview/preview_texts.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/l10n/currency.h"
#include "internal/logging/logger.h"
#include "tests/support/log_capture.h"

namespace cv::importpreview {
namespace {

using importparse::ImportItem;

// The map is made on the first call and never deleted, so the reference stays good until the
// process ends. A test that needs other texts copies it and changes the copy. The comparator
// std::less<> lets a string_view be looked up without building a string first.
const std::map<std::string, std::string, std::less<>>& English() {
  static const auto* en = new std::map<std::string, std::string, std::less<>>{
      {"import.status.bad_price", "bad price: %s"},
      {"import.status.missing_name", "missing name"},
      {"import.status.missing_name_and_bad_price", "missing name and bad price: %s"},
      {"import.status.no_price", "no price"},
      {"import.status.missing_name_and_price", "missing name and price"},
      {"import.status.price_decimals", "price %s has more decimals than the shop's currency has"},
      {"import.status.missing_name_and_price_decimals",
       "missing name, and price %s has more decimals than the shop's currency has"},
      {"import.status.not_sellable", "not a sellable item (order-type toggle)"},
      {"import.status.source_deleted", "removed in source file"},
      {"import.status.duplicate_sku_in_file", "duplicate item number in this file"},
      {"import.status.barcode_no_symbology_match", "barcode \"%s\" not imported: it doesn't match any barcode type currently enabled for this shop"},
      {"import.status.barcode_duplicate_item_number", "item number \"%s\" reused in this file — no barcode was added for this item"},
      {"import.status.tax_unparseable", "tax rate \"%s\" not imported: could not be read as a percentage"},
      {"import.status.sku_reused_renumbered", "item number \"%s\" reused in this file — new number \"%s\""},
      {"import.status.image_too_large", "photo \"%s\" was too large to import — imported without a photo"},
      {"import.status.image_unresolved", "photo \"%s\" could not be found in the backup — imported without a photo"},
      {"import.status.unknown_issue", "issue"},
      {"catalog.net_quantity", "Net quantity (pre-packed)"},
      {"import.issue.reorder_level_invalid", "Imported without a reorder level: “%s” could not be read as a whole number from %s to %s (write it without thousands separators)."},
      {"import.status.name_invalid_characters", "name has a line break, tab or hidden character — retype it in the file and upload again"},
      {"import.status.department_invalid_characters", "department name has a line break, tab or hidden character — retype it in the file and upload again"},
      {"import.status.category_invalid_characters", "category name has a line break, tab or hidden character — retype it in the file and upload again"},
      {"import.currency_confirm.title", "Confirm the currency for this import"},
      {"import.currency_confirm.help", "Choose the currency."},
      {"import.currency_confirm.button", "Confirm & Import"},
      {"settings.currency.warning", "Amounts stay as entered."},
      {"settings.currency.title", "Currency"},
      {"import.error.invalid_file", "This file could not be read as a catalog export."},
      {"settings.error.main_till_refused", "The main till refused this change."},
      {"settings.error.main_till_unreachable", "The main till can't be reached."},
      {"settings.store_name.error_required", "Enter the shop's name."},
  };
  return *en;
}

// The closure owns its own map, so a translator may outlive the map it was made from. A key
// without an entry is answered with the key itself, as Translator expects of its look-ups; a text
// missing from the table therefore shows up as its key in a failed comparison.
Translator::Lookup from(std::map<std::string, std::string, std::less<>> texts) {
  return [texts = std::move(texts)](std::string_view key) {
    auto it = texts.find(key);
    return it == texts.end() ? std::string(key) : it->second;
  };
}

// Locale text and fallback are the same table here, so these tests see English whichever of the
// two look-ups answers.
Translator english() { return Translator(from(English()), from(English())); }

using testsupport::Logged;

// One item goes through the codes in turn, so a step may rely on a field that an earlier step left
// set.
TEST(Translators, EveryCodeAndAnUnknownOne) {
  const Translator t = english();
  ImportItem item;
  item.Issue = "bad_price";
  item.IssueDetail = "12,5x";
  EXPECT_EQ(translateImportIssue(t, item), "bad price: 12,5x");
  item.Issue = "missing_name_and_bad_price";
  EXPECT_EQ(translateImportIssue(t, item), "missing name and bad price: 12,5x");
  // A cell with no price in it says so, not "bad price: " and nothing.
  item.IssueDetail.clear();
  // The code is still missing_name_and_bad_price; the empty detail alone switches the text to the
  // one that speaks of a missing price.
  EXPECT_EQ(translateImportIssue(t, item), "missing name and price");
  item.Issue = "bad_price";
  EXPECT_EQ(translateImportIssue(t, item), "no price");
  item.IssueDetail = "12,5x";
  // The price as the file wrote it. Both decimals texts below quote it unchanged: 0.001 has three
  // decimals, more than a currency with two can hold.
  item.IssueDetail = "0.001";
  item.Issue = "price_decimals";
  EXPECT_EQ(translateImportIssue(t, item), "price 0.001 has more decimals than the shop's currency has");
  item.Issue = "missing_name_and_price_decimals";
  EXPECT_EQ(translateImportIssue(t, item), "missing name, and price 0.001 has more decimals than the shop's currency has");
  // These texts have no placeholder. The detail is still 0.001 from the step above and must not
  // turn up in any of them.
  for (const auto& [code, want] : std::map<std::string, std::string>{{"missing_name", "missing name"},
                                                                     {"not_sellable", "not a sellable item (order-type toggle)"},
                                                                     {"source_deleted", "removed in source file"},
                                                                     {"duplicate_sku_in_file", "duplicate item number in this file"}}) {
    item.Issue = code;
    EXPECT_EQ(translateImportIssue(t, item), want);
  }
  // The barcode translator reads its own pair of fields, so the Issue left over from the loop has
  // no say in the result.
  item.BarcodeIssue = "duplicate_item_number";
  item.BarcodeIssueRaw = "12345";
  EXPECT_EQ(translateBarcodeIssue(t, item), "item number \"12345\" reused in this file — no barcode was added for this item");
  EXPECT_EQ(translateTaxIssue(t, "unparseable", "abc"), "tax rate \"abc\" not imported: could not be read as a percentage");
  EXPECT_EQ(translateSKUIssue(t, "duplicate_in_file", "A-1", "A-1-2"), "item number \"A-1\" reused in this file — new number \"A-1-2\"");
  EXPECT_EQ(translateImageIssue(t, "too_large", "big.png"), "photo \"big.png\" was too large to import — imported without a photo");
  EXPECT_EQ(translateImageIssue(t, "unresolved", "x.jpg"), "photo \"x.jpg\" could not be found in the backup — imported without a photo");
  // The net quantity has no sentence of its own: the result is joined from the generic "issue",
  // the field's label in the catalogue and the raw cell.
  EXPECT_EQ(translateNetQuantityIssue(t, "invalid", "1.5 kg"), "issue — Net quantity (pre-packed): 1.5 kg");

  // Each call is kept as a function so that it runs inside Logged, not while the table is being
  // built; otherwise its log line would be missed.
  struct Unknown {
    std::function<std::string()> call;
    const char* line;
  } unknown[] = {
      {[&] { ImportItem i; i.Issue = "weird"; return translateImportIssue(t, i); }, "[import] unrecognised Issue reason code \"weird\""},
      {[&] { ImportItem i; i.BarcodeIssue = "weird"; return translateBarcodeIssue(t, i); }, "[import] unrecognised BarcodeIssue reason code \"weird\""},
      {[&] { return translateTaxIssue(t, "weird", "x"); }, "[import] unrecognised tax issue reason code \"weird\""},
      {[&] { return translateSKUIssue(t, "weird", "x", "y"); }, "[import] unrecognised SKU issue reason code \"weird\""},
      {[&] { return translateImageIssue(t, "weird", "x"); }, "[import] unrecognised image issue reason code \"weird\""},
      {[&] { return translateNetQuantityIssue(t, "weird", "x"); }, "[import] unrecognised net quantity issue reason code \"weird\""},
      {[&] { return translateReorderLevelIssue(t, "en", "weird", "x"); }, "[import] unrecognised reorder level issue reason code \"weird\""},
  };
  for (const auto& u : unknown) {
    // Logged hands back the log, so the translated text has to come out through a captured
    // variable.
    std::string text;
    std::string log = Logged([&] { text = u.call(); });
    EXPECT_EQ(text, "issue") << u.line;
    // The line is looked for within the log, so whatever the logger writes around it does not
    // matter.
    EXPECT_NE(log.find(u.line), std::string::npos) << log;
  }
}

// The Arabic table starts as a copy of the English one and differs in two texts: one whose
// placeholder can't take a text, one that fits. The first must give the English sentence and a
// warning, the second the translation itself.
TEST(Translators, ATranslationThatDoesNotFitFallsBackToEnglish) {
  auto ar = English();
  ar["import.status.bad_price"] = "سعر غير صالح: \u2068%d\u2069";  // wrong verb for a text
  // U+2068 and U+2069 isolate the value, so a left-to-right cell text does not disturb the order
  // of the right-to-left sentence around it. They belong to the translation and must survive the
  // filling.
  ar["import.status.tax_unparseable"] = "نسبة «\u2068%s\u2069»";
  const Translator t(from(ar), from(English()));
  ImportItem item;
  item.Issue = "bad_price";
  item.IssueDetail = "abc";
  std::string text;
  std::string log = Logged([&] { text = translateImportIssue(t, item); });
  EXPECT_EQ(text, "bad price: abc");
  EXPECT_NE(log.find("[import] message \"import.status.bad_price\" does not fit its arguments"), std::string::npos) << log;
  EXPECT_EQ(translateTaxIssue(t, "unparseable", "x"), "نسبة «\u2068x\u2069»");
  // A raw text is a value, never a format.
  EXPECT_EQ(translateTaxIssue(t, "unparseable", "%s%n%d"), "نسبة «\u2068%s%n%d\u2069»");
}

// The item has every warning at once, with a different raw text for each, so a text in the list
// can be traced to its field: "a" is the tax, "b" the takeaway tax.
TEST(Warnings, OrderAndConditions) {
  const Translator t = english();
  ImportItem item;
  item.ImageIssue = "too_large";
  item.ImageIssueRaw = "p.png";
  item.BarcodeIssue = "no_symbology_match";
  item.BarcodeIssueRaw = "X";
  item.TaxIssue = "unparseable";
  item.TaxIssueRaw = "a";
  item.TakeawayTaxIssue = "unparseable";
  item.TakeawayTaxIssueRaw = "b";
  item.SKUIssue = "duplicate_in_file";
  item.SKUIssueRaw = "S";
  // SKU holds the number the item ends up with and SKUIssueRaw the one it had in the file; the
  // warning names both, "S" first and "S-2" second.
  item.SKU = "S-2";
  item.NetQuantityIssue = "invalid";
  item.NetQuantityIssueRaw = "0 g";
  item.ReorderLevelIssue = "invalid";
  item.ReorderLevelIssueRaw = "1,000";
  // The locale "ar" affects only the digits of the reorder level's bounds, since the sentences
  // come from the translator, which is English here.
  auto w = parseTimeImportWarnings(t, "ar", item);
  // An assertion that stops the test, because the lines below index the list and would read past
  // the end of a shorter one.
  ASSERT_EQ(w.size(), 7u);
  EXPECT_TRUE(w[0].starts_with("photo"));
  EXPECT_TRUE(w[1].starts_with("barcode \"X\""));
  EXPECT_EQ(w[2], "tax rate \"a\" not imported: could not be read as a percentage");
  EXPECT_EQ(w[3], "tax rate \"b\" not imported: could not be read as a percentage");
  EXPECT_EQ(w[4], "item number \"S\" reused in this file — new number \"S-2\"");
  EXPECT_TRUE(w[5].ends_with(": 0 g"));
  // The bounds in the locale's own digits.
  EXPECT_EQ(w[6], "Imported without a reorder level: “1,000” could not be read as a whole number from \u0660 to "
                  "\u0661\u0660\u0660\u0660\u0660\u0660\u0660 (write it without thousands separators).");

  item.Barcode = "5012345678900";  // a barcode set in the end is not warned about
  item.ItemType = "gift_voucher";  // nor is a gift voucher's reorder level
  // Two of the seven warnings fall away, barcode and reorder level, which leaves five. The tax
  // warning moves up from index 2 to index 1, the place the barcode had.
  auto fewer = parseTimeImportWarnings(t, "en", item);
  ASSERT_EQ(fewer.size(), 5u);
  EXPECT_TRUE(fewer[1].starts_with("tax rate"));
  EXPECT_TRUE(parseTimeImportWarnings(t, "en", ImportItem{}).empty());
}

// The steps break several fields at once to show which is named first: Name before Department, and
// Department before Category.
TEST(NameRuleReason, FirstFailingField) {
  const Translator t = english();
  ImportItem item;
  item.Name = "Tea";
  item.Category = "Hot drinks";
  // Department is not set at all, so this also shows that an empty field passes the rule.
  EXPECT_EQ(importNameRuleReason(t, item), "");
  item.Name = "Tea\tbag";
  // Name and Category are both broken now; only the name's reason may come back. Once the name is
  // mended below, the category's appears.
  item.Category = "Hot\ndrinks";
  EXPECT_EQ(importNameRuleReason(t, item), English().at("import.status.name_invalid_characters"));
  item.Name = "Tea";
  EXPECT_EQ(importNameRuleReason(t, item), English().at("import.status.category_invalid_characters"));
  // U+200B is a zero-width space, invisible on screen. Category is still broken at this point, so
  // getting the department's reason proves that it is checked earlier.
  item.Department = "Drinks\u200b";
  EXPECT_EQ(importNameRuleReason(t, item), English().at("import.status.department_invalid_characters"));
}

// The amounts sit at the edges of the conversion. -5 with 2 decimals needs a zero added and keeps
// its sign although the whole part is 0. INT64_MIN has no positive counterpart in int64_t, so
// negating it there would overflow. INT64_MAX has 19 digits, so 18 decimals leave one before the
// point. 25 decimals count as 18, which puts 17 zeros before the 5.
TEST(Helpers, MinorToDecimalHtmlEscapeAsciiFold) {
  struct Case {
    int64_t amount;
    int decimals;
    const char* want;
  } cases[] = {{1234, 2, "12.34"},
               {-5, 2, "-0.05"},
               {7, 3, "0.007"},
               {1500, 0, "1500"},
               {-1500, 0, "-1500"},
               {0, 2, "0.00"},
               {INT64_MIN, 2, "-92233720368547758.08"},
               {INT64_MIN, 0, "-9223372036854775808"},
               {INT64_MAX, 18, "9.223372036854775807"},
               {5, 25, "0.000000000000000005"}};
  for (const auto& c : cases) EXPECT_EQ(minorToDecimal(c.amount, c.decimals), c.want) << c.amount;

  // Ä lies outside A to Z and stays a capital, while P, F, E, L and B are folded.
  EXPECT_EQ(asciiFoldLower("ÄPFEL und Birnen"), "Äpfel und birnen");
}

// A response kept in memory.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // Only the first status counts, as in a real response, whose status line goes out once. Zero
  // means that none has been set yet.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    // A body written without a status means 200. After an explicit status this call changes
    // nothing, so an error answer keeps its own code.
    WriteHeader(200);
    body_.append(data);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  // Fails instead of pretending to succeed, so code that tried to send a file could not pass for
  // having written a body.
  Status WriteFile(int, int64_t, int64_t) override { return Fail(Error("not here")); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(Error("not here")); }
  int status() const override { return status_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

TEST(CurrencyConfirm, TheFragment) {
  // The fragment preselects the shop's currency, so it is fixed here before rendering.
  l10n::InitCurrency("EUR");
  http::Values form;
  form.Add("row_price_3", "2,50");
  form.Add("row_include_3", "1");
  form.Add("row_name_12", "Tea \"special\"");
  // A second value under the same name. Both have to be carried over, not just the first or the
  // last.
  form.Add("row_name_12", "second");
  // This field and row_price_x are the two that must be left out: the first is none of the
  // preview's corrections, the second has no row number after its prefix.
  form.Add("in_items_shell", "1");
  form.Add("row_price_x", "9");
  form.Add("use_item_numbers_as_barcodes", "on");
  Recorder w;
  renderImportCurrencyConfirm(w, english(), "0123456789abcdef0123456789abcdef", form);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = w.body();
  EXPECT_TRUE(html.starts_with(R"(<div class="notice-block-warn"><p><strong>Confirm the currency for this import</strong></p>)")) << html;
  // The form attribute ties a control to the form with that id even when the control stands
  // outside it; the hidden fields carry it too.
  EXPECT_NE(html.find(R"(<select name="confirm_currency" id="import-confirm-currency" form="import-form">)"), std::string::npos);
  // One option per currency of the table, in its order, the shop's selected.
  size_t at = 0;
  for (const auto& c : l10n::Currencies()) {
    // The search starts at the previous option, so a currency that came out of the table's order
    // would not be found.
    size_t next = html.find("<option value=\"" + c.Code + "\"", at);
    ASSERT_NE(next, std::string::npos) << c.Code;
    // The text before the code is 15 characters long, then come the code and one closing quote.
    // For EUR the check starts 19 characters in and compares the 9 characters of " selected". It
    // must match for EUR and for no other currency.
    EXPECT_EQ(html.compare(next + 15 + c.Code.size() + 1, 9, " selected") == 0, c.Code == "EUR") << c.Code;
    at = next;
  }
  EXPECT_NE(html.find(R"(<input type="hidden" name="staged_id" value="0123456789abcdef0123456789abcdef" form="import-form">)"), std::string::npos);
  EXPECT_NE(html.find(R"(name="row_price_3" value="2,50")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="row_include_3" value="1")"), std::string::npos);
  // The quotes in the name come out as &#34;, since a bare quote would end the value attribute
  // early.
  EXPECT_NE(html.find(R"(name="row_name_12" value="Tea &#34;special&#34;")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="row_name_12" value="second")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="use_item_numbers_as_barcodes" value="on")"), std::string::npos);
  EXPECT_EQ(html.find("in_items_shell"), std::string::npos);
  EXPECT_EQ(html.find("row_price_x"), std::string::npos);
  // The button adds commit=1 to the request it sends. Its label is escaped as well, because
  // translated texts come back plain.
  EXPECT_NE(html.find(R"(hx-vals='{"commit":"1"}'>Confirm &amp; Import</button></div>)"), std::string::npos) << html;

  // Without a staged id no hidden field is written at all, not even for the corrections that the
  // same form still holds.
  Recorder bare;
  renderImportCurrencyConfirm(bare, english(), "", form);
  EXPECT_EQ(bare.body().find("type=\"hidden\""), std::string::npos);
  // Leaves GBP as the currency for tests that run later in this process.
  l10n::InitCurrency("GBP");
}

// The third case wraps the failure in another error, so the handler has to find the detail beneath
// the wrapping. Its status 0 means that the main till gave no answer, which becomes 502. The code
// store_name_required has a text of its own, unlike forbidden, which gets the general refusal.
TEST(CurrencyConfirm, SaveErrors) {
  struct Case {
    Error err;
    int status;
    const char* text;
  } cases[] = {
      {errSettingsSync(403, "forbidden"), 403, "The main till refused this change."},
      {errSettingsSync(409, "store_name_required"), 409, "Enter the shop's name."},
      {Wrap(errSettingsSync(0, ""), "save currency"), 502, "The main till can't be reached."},
      {Error("disk I/O error"), 500, "This file could not be read as a catalog export."},
  };
  for (const auto& c : cases) {
    Recorder w;
    std::string log = Logged([&] { respondImportCurrencySaveError(w, english(), c.err); });
    EXPECT_EQ(w.status(), c.status) << c.err.message();
    EXPECT_EQ(w.body(), std::string(c.text) + "\n");
    // Works in both directions: the line must be in the log for the 500 case and must be absent
    // for the write-through failures.
    EXPECT_EQ(log.find("[import] save currency confirmation: disk I/O error") != std::string::npos, c.status == 500) << log;
  }
  EXPECT_EQ(errSettingsSync(403, "forbidden").message(), "main till refused the change: forbidden");
  EXPECT_EQ(errSettingsSync(0, "").message(), "main till unreachable");
}

}  // namespace
}  // namespace cv::importpreview
