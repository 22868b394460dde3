// The receipt-template plug-ins' notices: which entries give a block and in
// what order, from a real database, and how a plug-in's lines reach the
// receipt: trimmed, bounded and shown as text.

#include "internal/pages/papers/receipt_legal.h"

#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/papers/receipt_view.h"
#include "internal/pos/sales.h"
#include "internal/render/funcs.h"

namespace cv::pages::papers {
namespace {

using V = std::vector<std::string>;

TEST(LegalLines, TrimmedListFirstThenTextBounded) {
  // 300 characters of one byte each, against a limit of 200.
  const std::string long_arabic(300, 'x');
  // 250 characters in 500 bytes. The expected line keeps 200 characters, so 400 bytes; a cut by
  // bytes would leave only 100 characters.
  std::string arabic_line;
  for (int i = 0; i < 250; ++i) arabic_line += "ع";  // two bytes each
  V thirteen;
  for (int i = 1; i <= 13; ++i) thirteen.push_back("line " + std::to_string(i));
  struct Case {
    const char* what;
    std::string text;
    V lines;
    V want;
  } cases[] = {
      {"blank lines and blank text", "  \n \n", {"", "   "}, {}},
      {"text split, trimmed, after the list", "First\n\n   padded   ", {" listed "}, {"listed", "First", "padded"}},
      {"carriage returns are blanks too", "one\r\ntwo\r\n", {}, {"one", "two"}},
      {"a long line is cut", long_arabic, {}, {std::string(kMaxLegalLineChars, 'x')}},
      {"cut by characters, never inside one", arabic_line, {}, {[] {
         std::string s;
         for (size_t i = 0; i < kMaxLegalLineChars; ++i) s += "ع";
         return s;
       }()}},
      {"at most so many lines", "", thirteen, V(thirteen.begin(), thirteen.begin() + kMaxLegalLines)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalizeLegalLines(c.text, c.lines), c.want);
  }
}

// Writes plug-ins and entries straight into the tables, so a test can store configurations that
// are broken or of the wrong shape.
class ReceiptLegal : public testing::PagesTest {
 protected:
  // Stores the plug-in both as a catalogue release and as installed. The fixed updated_at matters:
  // the test with a sale time picks a moment before it. An inactive plug-in is still marked
  // installed, so only is_active keeps its entries off the receipt.
  void Plugin(std::string_view id, std::string_view name, std::string_view version, bool active = true) {
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                               "sha256, min_pos_version, api_version, published_at) VALUES (?, ?, ?, 'wasm', "
                               "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', "
                               "'2026-01-01T00:00:00Z')",
                               id, version, name));
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state, "
                               "updated_at) VALUES (?, ?, ?, 'plugin.wasm', 'wasm', ?, 'installed', "
                               "'2026-03-01 10:00:00')",
                               id, name, version, active ? 1 : 0));
  }
  // A config of nullopt is stored as NULL. The row's id is plug-in and key joined by a slash, so
  // keys must differ within one plug-in. Each entry is active itself; the type is what a test
  // changes to have one passed over.
  void Entry(std::string_view plugin, std::string_view key, int64_t sort, std::optional<std::string> config,
             std::string_view type = "receipt_template") {
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, "
                               "config_json) VALUES (?, ?, ?, ?, 'L', ?, 1, ?)",
                               std::string(plugin) + "/" + std::string(key), plugin, type, key, sort, config));
  }
  // Brings a block down to "id@version" and its lines, so that one comparison covers order,
  // version and text. Name and priority are not in it.
  static std::vector<std::pair<std::string, V>> Shown(const std::vector<receiptLegalBlock>& blocks) {
    std::vector<std::pair<std::string, V>> out;
    for (const auto& b : blocks) out.emplace_back(b.PluginID + "@" + b.PluginVersion, b.Lines);
    return out;
  }
};

// Five of the ten entries give a block, in the order of their priority: -3, 0, 1, 1, 5. The entry
// "first" leads despite its sort order of 9, and at 1 the id decides, tax.a before tax.b, although
// tax.b was stored earlier. The blank, missing and broken configurations, the button and the
// switched-off plug-in's entry give none.
TEST_F(ReceiptLegal, BlocksOfLiveEntriesInTheirOrder) {
  Plugin("tax.b", "Tax B", "2.0.0");
  Plugin("tax.a", "Tax A", "1.4.0");
  Plugin("off", "Off", "1.0.0", false);
  Entry("tax.b", "five", 5, R"({"legal_text": "Sort five"})");
  Entry("tax.b", "one", 1, R"({"legal_lines": ["Sort one"]})");
  Entry("tax.a", "same-as-one", 1, R"({"legal_text": "A, sort one"})");
  Entry("tax.a", "first", 9, R"({"priority": -3, "legal_text": "Priority wins"})");
  Entry("tax.a", "blank", 0, R"({"legal_lines": [" "], "legal_text": "  "})");
  Entry("tax.a", "no-config", 0, std::nullopt);
  Entry("tax.a", "broken", 0, "{not json");
  // Wrong types are passed over one by one: the 7 in the list and the number as text are ignored,
  // and the string beside them still makes a block.
  Entry("tax.a", "wrong-types", 0, R"({"legal_lines": [7, "Only text counts"], "legal_text": 3})");
  Entry("tax.a", "a-button", 0, R"({"legal_text": "Not a receipt entry"})", "button");
  Entry("off", "off", 0, R"({"legal_text": "Switched off"})");

  // Without a sale time no earlier versions are looked up, and the blocks carry the plug-ins'
  // current ones.
  auto blocks = loadReceiptLegalBlocks(ctx_, fx_->db(), std::nullopt);
  ASSERT_TRUE(blocks) << blocks.error();
  using B = std::vector<std::pair<std::string, V>>;
  EXPECT_EQ(Shown(*blocks), (B{{"tax.a@1.4.0", {"Priority wins"}},
                               {"tax.a@1.4.0", {"Only text counts"}},
                               {"tax.a@1.4.0", {"A, sort one"}},
                               {"tax.b@2.0.0", {"Sort one"}},
                               {"tax.b@2.0.0", {"Sort five"}}}));
  EXPECT_EQ((*blocks)[0].PluginName, "Tax A");

  // A sale made before the plug-in's row was last written names its current version.
  auto before = loadReceiptLegalBlocks(ctx_, fx_->db(), ParseRFC3339("2026-02-01T00:00:00Z")->time);
  ASSERT_TRUE(before);
  // The sale time may change only the version named, never which entries give a block.
  EXPECT_EQ(before->size(), blocks->size());
  EXPECT_EQ((*before)[0].PluginVersion, "1.4.0");

  // No more blocks than a receipt carries.
  for (int i = 0; i < 10; ++i) Entry("tax.b", "more" + std::to_string(i), 50, R"({"legal_text": "More"})");
  // Ten more entries make fifteen blocks, of which kMaxLegalBlocks are kept.
  auto many = loadReceiptLegalBlocks(ctx_, fx_->db(), std::nullopt);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), kMaxLegalBlocks);

  // Must stay the last step, since nothing can be listed once the table is gone.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE plugin_entries"));
  EXPECT_FALSE(loadReceiptLegalBlocks(ctx_, fx_->db(), std::nullopt)) << "a store error reaches the caller";
}

// Fills the inputs by hand and needs no stored plug-in, so it covers only the step from block to
// page. Name and lines both carry markup characters, because either could reach the page
// unescaped.
TEST_F(ReceiptLegal, TheReceiptShowsAPluginsLinesAsText) {
  receiptInputs in{.TaxInclusive = true, .Locale = "en"};
  in.LegalBlocks = {{.PluginID = "tax.x", .PluginName = "Tax <X>", .PluginVersion = "1.2.0", .Priority = 1,
                     .Lines = {"<script>alert(1)</script>", "Keep this receipt & its number"}}};
  pos::SaleLineInput line;
  line.Name = "Tea";
  line.Qty = 1;
  line.UnitPrice = money::Money::FromMinor(300);
  pos::PaymentInput pay;
  pay.MethodID = "cash";
  pay.Amount = money::Money::FromMinor(300);
  auto html = renderReceipt(render::FuncsFor("en"), "R-1", {line}, {pay}, in);
  ASSERT_TRUE(html) << html.error().message();
  // Searches the whole page, not just the notice, so the raw tag may not turn up in another place
  // either.
  EXPECT_EQ(html->find("<script>alert"), std::string::npos) << *html;
  // Narrowed to the notice's own section, so that the escaped texts are proved to stand there, the
  // heading as name and version.
  const std::string block = Between(*html, "data-testid=\"receipt-legal\"", "</section>");
  EXPECT_NE(block.find("Tax &lt;X&gt; 1.2.0"), std::string::npos) << block;
  EXPECT_TRUE(testing::AppearInOrder(block, {"&lt;script&gt;alert(1)&lt;/script&gt;", "Keep this receipt &amp; its number"}))
      << block;
  // Without notices the receipt has no such section.
  in.LegalBlocks.clear();
  // Rendered again from the same inputs but for the blocks, so the missing section can be due only
  // to them.
  html = renderReceipt(render::FuncsFor("en"), "R-1", {line}, {pay}, in);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->find("receipt-legal"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::papers
