// The sale screen's basket routes on the real server over a real database,
// with a price resolver over a small fixed catalogue.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/catalog/modifier_repo.h"
#include "internal/itemimages/itemimages.h"
#include "internal/pages/encoded_images_test.h"
#include "internal/pages/pluginjobs/identify_slot.h"
#include "internal/paths/paths.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/l10n/request_locale.h"
#include "internal/pos/service.h"
#include "internal/render/render.h"
#include "internal/settings/settings_repo.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"

namespace cv::pages::salescreen {
namespace {

using testing::POSAPITest;

// The real code resolution over the database, counting every question the
// basket and the scan route ask it.
class countingResolver final : public pos::PriceResolver, public pos::ExactResolver, public pos::CodeResolver {
 public:
  // The wrapped adapter reads the test's own database through a button store, so the answers come
  // from the rows SetUp inserts and this class adds nothing to them but the count.
  explicit countingResolver(db::DB& db) : real_(tilegrid::ButtonStore(db)) {}
  // Each of the three questions adds one to the same counter before it is passed on, so the total
  // does not depend on which interface the caller used. A caller that tried ResolveExact and then
  // fell back to Resolve would show 2, which is the repeat these tests look for.
  std::optional<pos::BasketLine> Resolve(std::string_view code) override {
    ++asked;
    return real_.Resolve(code);
  }
  std::optional<pos::BasketLine> ResolveExact(std::string_view code) override {
    ++asked;
    return real_.ResolveExact(code);
  }
  // The flag that allows a match by name goes through unchanged. Asking once without names and
  // once more with them counts as two questions, even for the same code.
  pos::CodeResolution ResolveCode(std::string_view code, bool allow_name) override {
    ++asked;
    return real_.ResolveCode(code, allow_name);
  }
  // Raised while the server handles a post, and reset and read by the test body, so it must be
  // atomic. The tests set it to 0 just before each post, which keeps questions of earlier rows out
  // of the figure.
  std::atomic<int> asked{0};

 private:
  tilegrid::PriceResolverAdapter real_;
};

// Runs the scan routes on an engine whose resolver is the counting one. The small catalogue holds
// one example of each way a code can lead to an item: a plain barcode, a weight label, a price
// label, a SKU, a quick button and a name.
class ScanOverCatalogueTest : public testing::PagesTest {
 protected:
  // The base SetUp comes first because the database, the dependencies and the router used below
  // are its work. The engine is replaced before the routes are registered, so the routes change
  // the same basket that Qty reads, and serving starts once both sets of routes are in place.
  void SetUp() override {
    PagesTest::SetUp();
    // No inventory rows are inserted here. With stock enforced, an item never stocked brings a
    // shortage warning as it is added, which would put a toast in answers where these tests look
    // for other texts.
    deps_.State.AllowNegativeInventory = true;
    // The barcodes of cheese and deli are stored with zeros where a printed label carries its
    // weight or price and its check digit. The deli tray has no SKU, so the tests reach it by its
    // label or by a part of its name. The quick button has a code and a label of its own, and
    // leads to cola.
    for (std::string_view sql : {
             "INSERT INTO items (id, sku, name, base_price, is_weighed) VALUES ('tea', 'TEA-1', 'Green tea', 350, 0), "
             "('cola', 'COLA-1', 'Cola', 150, 0), ('cheese', 'CHEESE', 'Cheddar', 1890, 1), "
             "('deli', NULL, 'Deli tray', 999, 0)",
             "INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('5012345678900', 'tea', 1), "
             "('2123456000000', 'cheese', 1), ('0212345000000', 'deli', 1)",
             "INSERT INTO shortcut_buttons (barcode, item_id, label) VALUES ('QB-COLA', 'cola', 'Cola can')",
         }) {
      ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
    }
    // The two prefix symbologies are named beside the plain ones because the weight and price
    // label rows depend on them: their codes must be read as an item plus a figure, not as whole
    // barcodes that no item has.
    ASSERT_TRUE(settings::SettingsRepo(fx_->db())
                    .Set(ctx_, fx_->db(), "barcode_enabled_symbologies",
                         R"(["EAN13_WEIGHT_PREFIX2X","EAN13_PRICE_PREFIX02","EAN13","CODE128"])"));
    // Held by the test as well as by the engine, so the counter the tests reset and read belongs
    // to the very object the basket asks.
    resolver_ = std::make_shared<countingResolver>(fx_->db());
    deps_.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, resolver_));
    registerPOSAPI(router_, deps_, sale_services_);
    registerBasket(router_, deps_);
    Serve();
  }
  // Adds up the quantity over all lines of the item, since one item can stand on several lines.
  // The deli tray sold at its label's price and the one sold at its list price count as 2
  // together. An item that is not in the basket gives 0.
  double Qty(std::string_view item) {
    double n = 0;
    for (const auto& l : deps_.Engine->Lines()) {
      if (l.ItemID == item) n += l.Qty;
    }
    return n;
  }
  std::shared_ptr<countingResolver> resolver_;
};

// Every kind of scan asks the resolution once and adds what it found; no
// later step of the route or the basket asks again.
TEST_F(ScanOverCatalogueTest, AScanResolvesItsCodeOnce) {
  // The rows run in order on one basket, so qty_after is the running total after the row, not what
  // the row added. Tea is 1 after its barcode, 3 after two more by SKU, still 3 at the unknown
  // code and 4 at the last scan. Moving a row changes the figures of those after it.
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string item;  // the item whose quantity is checked
    double qty_after;
    std::string body;  // a text the answer holds; "" for none
  };
  // In 2123456012347 the five digits before the check digit 7 are 01234, so the line weighs 1.234
  // kg. In 0212345001998 they are 00199, the 1.99 looked for in the answer. CHEESE typed without a
  // weight only asks for one, so cheese stays at 1.234 until the posted 0.5 makes it 1.734.
  const std::vector<row> rows = {
      {"a barcode from the scanner", {{"code", "5012345678900"}, {"src", "scanner"}}, "tea", 1, ""},
      {"a scale label carries its weight", {{"code", "2123456012347"}, {"src", "scanner"}}, "cheese", 1.234, ""},
      {"a price label carries its price", {{"code", "0212345001998"}, {"src", "scanner"}}, "deli", 1, "1.99"},
      {"a typed SKU", {{"code", "TEA-1"}, {"qty", "2"}}, "tea", 3, ""},
      {"a quick button's code", {{"code", "QB-COLA"}}, "cola", 1, "Cola can"},
      {"a tile's item code", {{"code", "item:cola"}, {"src", "tile"}}, "cola", 2, ""},
      {"a typed part of a name", {{"code", "deli t"}}, "deli", 2, ""},
      {"a name from the scanner is refused", {{"code", "deli t"}, {"src", "scanner"}}, "deli", 2, "Item not found"},
      {"an unknown code", {{"code", "NOPE-9"}}, "tea", 3, "Item not found"},
      {"a weighed item typed asks its weight", {{"code", "CHEESE"}}, "cheese", 1.234, "weight_kg"},
      {"the weight posted adds it", {{"code", "CHEESE"}, {"weight_kg", "0.5"}}, "cheese", 1.734, ""},
      {"a barcode scanned again", {{"code", "5012345678900"}, {"src", "scanner"}}, "tea", 4, ""},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    // Reset inside the loop so that each row is judged alone. The expected figure is 1 for the
    // refused name and the unknown code too: a miss must not be followed by a second attempt under
    // other rules.
    resolver_->asked = 0;
    auto res = PostForm("/api/pos/scan", cashier_token_, c.form, {"HX-Request: true"});
    // A refusal is answered with 200 as well, because the cashier gets the basket back with a
    // message in it. Only the quantity and the text tell a refused scan from an accepted one.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(resolver_->asked.load(), 1);
    // Compared with a tolerance because weights such as 1.234 and 0.5 are added as floating point
    // numbers, whose sum need not be exactly the double written as 1.734.
    EXPECT_NEAR(Qty(c.item), c.qty_after, 1e-9);
    if (!c.body.empty()) {
      EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body.substr(0, 3000);
    }
  }
}

// The option picker's post asks the code once, as the scan did, and a chosen
// variant once more by its own code.
TEST_F(ScanOverCatalogueTest, TheOptionPickersPostAsksOncePerCode) {
  // Inserted in this test only, so the catalogue of the other test stays as it was. The variant
  // costs 2200 against the item's 2000, which lets the last check tell whose price the line took.
  for (std::string_view sql : {
           "INSERT INTO items (id, sku, name, base_price) VALUES ('shirt', 'SHIRT', 'Shirt', 2000)",
           "INSERT INTO item_variants (id, item_id, sku, name, price, is_active) VALUES "
           "('shirt-l', 'shirt', 'SHIRT-L', 'Large', 2200, 1)",
       }) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  // Here too qty_after is a running total on one basket, and asked is the number of questions the
  // row may cost.
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int asked;
    std::string item;
    double qty_after;
  };
  // The shirt costs two questions, one for SHIRT and one for SHIRT-L. COLA-1 sent with the item id
  // of tea costs one: that answer already shows that the code belongs to another item, so nothing
  // is added and tea stays at 1.
  const std::vector<row> rows = {
      {"an item without variants", {{"code", "TEA-1"}, {"itemId", "tea"}}, 1, "tea", 1},
      {"a variant chosen", {{"code", "SHIRT"}, {"itemId", "shirt"}, {"variantId", "shirt-l"}}, 2, "shirt", 1},
      {"a code of another item", {{"code", "COLA-1"}, {"itemId", "tea"}}, 1, "tea", 1},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    resolver_->asked = 0;
    // The status is not compared here, since the rows mix accepted and refused posts. The count of
    // questions and the basket are what this test is about.
    auto res = PostForm("/api/pos/scan-with-modifiers", cashier_token_, c.form, {"HX-Request: true"});
    EXPECT_EQ(resolver_->asked.load(), c.asked);
    EXPECT_NEAR(Qty(c.item), c.qty_after, 1e-9) << res.body.substr(0, 2000);
  }
  bool large = false;
  // Qty adds up by item and cannot tell the variant from the plain shirt, so the lines are
  // searched for one with both the variant's id and its price of 2200.
  for (const auto& l : deps_.Engine->Lines()) large = large || (l.VariantID == "shirt-l" && l.PriceCents.Minor() == 2200);
  EXPECT_TRUE(large) << "the variant's own line and price";
}

// Sends one code after another into the same basket and checks three things in each answer: the
// toast with its level, the quantity of coffee, and for the stale tile the header that makes the
// page reload its buttons.
TEST_F(POSAPITest, ScanAnswers) {
  deps_.State.AllowNegativeInventory = true;  // a shop that does not count stock: no stock warnings
  // The quantity is the running total of coffee after the row. A refused row repeats the figure of
  // the row before it, and that is how the test shows that nothing was added.
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string toast;  // a text the toast holds; "" for none
    std::string level;
    double coffee_after;
    std::string header;  // a header the answer carries, "name: value"
  };
  // A quantity that is none the till sells is refused as 0.0005 and
  // 2,000,000 are, in words, and adds nothing; an empty box is one.
  const std::string kNoQty = "A quantity is a number above 0, such as 2 or 1.5. Nothing was added.";
  // Coffee goes to 1 with the typed code and to 2 with the blank quantity, and stays there through
  // the refused quantities. Three more make 5, the decimal comma's 1,5 makes 6.5, and the unknown
  // kind, which is ignored, makes 7.5. The rows after that find no coffee to add.
  const std::vector<row> rows = {
      {"empty code prompts", {{"code", "  "}}, "Scan a barcode", "info", 0, ""},
      {"typed code adds one", {{"code", " COF "}}, "", "", 1, ""},
      {"an empty quantity adds one", {{"code", "COF"}, {"qty", " "}}, "", "", 2, ""},
      {"quantity zero is refused", {{"code", "COF"}, {"qty", "0"}}, kNoQty, "error", 2, ""},
      {"a negative quantity is refused", {{"code", "COF"}, {"qty", "-1"}}, kNoQty, "error", 2, ""},
      {"letters are refused", {{"code", "COF"}, {"qty", "abc"}}, kNoQty, "error", 2, ""},
      {"not a number is refused", {{"code", "COF"}, {"qty", "NaN"}}, kNoQty, "error", 2, ""},
      {"infinity is refused", {{"code", "COF"}, {"qty", "inf"}}, kNoQty, "error", 2, ""},
      {"a part of a thousandth is refused", {{"code", "COF"}, {"qty", "0.0005"}}, "counted to the thousandth",
       "error", 2, ""},
      {"two million is refused", {{"code", "COF"}, {"qty", "2000000"}}, "too large for one line", "error", 2, ""},
      {"quantity three", {{"code", "COF"}, {"qty", "3"}}, "", "", 5, ""},
      {"a decimal comma", {{"code", "COF"}, {"qty", "1,5"}}, "", "", 6.5, ""},
      {"a capital Item counts as no kind", {{"code", "COF"}, {"kind", "Item"}}, "", "", 7.5, ""},
      {"a name match scanned is refused", {{"code", "bisc"}, {"src", "scanner"}}, "Item not found", "error", 7.5, ""},
      {"a stale tile refreshes the buttons", {{"code", "GONE"}, {"src", "tile"}}, "out of date", "info", 7.5,
       "HX-Trigger: buttons-changed"},
      {"a customer code that names nobody", {{"code", "cust-404"}}, "Customer not found", "error", 7.5, ""},
      {"a voucher code with no voucher", {{"code", "gs-777"}}, "No voucher found for gs-777", "error", 7.5, ""},
      {"nothing matches", {{"code", "NOPE"}}, "Item not found", "error", 7.5, ""},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/pos/scan", cashier_token_, c.form);
    EXPECT_EQ(res.status, 200);
    // The basket panel is expected in refusals as well: the answer takes the place of the panel on
    // the page, so one without it would leave the cashier with no basket.
    EXPECT_NE(res.body.find("id=\"basket\""), std::string::npos);
    if (c.toast.empty()) {
      // A row without an expected toast demands that there is none at all, so a message that turns
      // up by accident fails the row.
      EXPECT_EQ(res.body.find("data-testid=\"basket-toast\""), std::string::npos);
    } else {
      EXPECT_NE(res.body.find(c.toast), std::string::npos) << res.body.substr(0, 2000);
      EXPECT_NE(res.body.find("data-level=\"" + c.level + "\""), std::string::npos);
    }
    // Compared exactly, which is sound here because each quantity is a multiple of one half and a
    // double holds those without rounding.
    EXPECT_EQ(Qty("COF"), c.coffee_after);
    if (!c.header.empty()) {
      // The expected header is split at its colon and space. "HX-Trigger: buttons-changed" gives
      // the name HX-Trigger and, two characters after the colon, the value buttons-changed.
      auto colon = c.header.find(": ");
      EXPECT_EQ(res.Header(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
  }
  // Typed, the same part of a name adds the item.
  EXPECT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "bisc"}}).status, 200);
  EXPECT_EQ(Qty("BISC-1"), 1);
}

// A page that names the render it shows gets only what changed when one line
// did: that line, the panel's data, top and foot, out of band; anything else
// gets the whole basket.
TEST_F(POSAPITest, AnswersToTheShownBasketSendOnlyWhatChanged) {
  deps_.State.AllowNegativeInventory = true;
  std::string rev;
  // Posts with the revision of the render the page is said to show and keeps the revision of the
  // answer in rev, so the next post can name the render just received. An empty revision sends no
  // header, like a page that shows no basket yet. Each answer must carry a revision, or the chain
  // of posts would break.
  auto post = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> form,
                  std::string shown) {
    std::vector<std::string> headers{"HX-Request: true"};
    if (!shown.empty()) headers.push_back("X-CV-Basket-Rev: " + shown);
    auto res = PostForm(path, cashier_token_, form, headers);
    EXPECT_EQ(res.status, 200) << res.body;
    const auto at = res.body.find("data-rev=\"");
    EXPECT_NE(at, std::string::npos) << res.body;
    // The 10 is the length of the text data-rev=" up to and including its quote, so the piece cut
    // out is the bare value up to the closing quote.
    if (at != std::string::npos) rev = res.body.substr(at + 10, res.body.find('"', at + 10) - at - 10);
    return res;
  };
  ASSERT_EQ(post("/api/pos/scan", {{"code", "COF"}}, "").Header("HX-Reswap"), "");
  // Kept so that a later row can build from it a revision of the same form that names no render.
  const std::string first = rev;

  // The rows build on one another: each starts from the basket and the revision the row before
  // left. The texts in lacks matter as much as those in has, since they prove that unchanged lines
  // were not sent.
  struct row {
    std::string name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    bool stale = false;                 // names a render the till never made
    std::vector<std::string> has;       // texts the answer holds
    std::vector<std::string> lacks;     // and those it must not
  };
  // Marks an answer that holds the full panel. A row that expects one must list it first in has,
  // because the loop looks at the first entry to decide which HX-Reswap value is right.
  const std::string whole = R"(<section id="basket")";
  const std::string lines = R"(<ul class="lines")";
  // The totals follow from coffee at 12.00 and milk at 2.10: one of each is 14.10, and a second
  // coffee makes 26.10. A changed line is sent as a new line placed after the old one, followed by
  // the deletion of the old one, so the position named in both parts still means the old line when
  // each is applied.
  const std::vector<row> rows = {
      {"a new line is added at the end", "/api/pos/scan", {{"code", "MILK"}}, false,
       {R"(hx-swap-oob="beforeend:#basket ul.lines")", "Milk", R"(data-line-count="2")", "£14.10",
        R"(hx-swap-oob="innerHTML:#basket-top")", R"(hx-swap-oob="innerHTML:#basket-foot")"},
       {"Coffee beans", lines}},
      {"more of a line replaces that line", "/api/pos/scan", {{"code", "COF"}}, false,
       {R"~(hx-swap-oob="afterend:#basket ul.lines > li:nth-child(1)")~",
        R"~(hx-swap-oob="delete:#basket ul.lines > li:nth-child(1)")~", "Coffee beans", "£26.10"},
       {"Milk", lines}},
      {"a toast rides in the top", "/api/pos/scan", {{"code", "NOPE"}}, false,
       {"Item not found", R"(data-line-count="2")"}, {"Coffee beans", "Milk", lines}},
      {"a free line is added", "/api/pos/scan", {{"code", "FREE"}}, false, {"Bag"}, {"Milk"}},
      {"a render the till never made", "/api/pos/scan", {{"code", "MILK"}}, true, {whole, lines, "Coffee beans", "Milk"}, {"hx-swap-oob"}},
      {"a line's quantity typed", "/api/pos/line", {{"code", "MILK"}, {"qty", "5"}}, false,
       {"nth-child(2)", R"(value="5")"}, {"Coffee beans", "Bag"}},
      {"a change of every line is sent whole", "/api/pos/order-type", {{"order_type", "takeaway"}}, false,
       {whole, lines, "Coffee beans", "Milk", "Bag"}, {"hx-swap-oob"}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    // The stale revision keeps the part of the first one up to its dash and puts 0 after it. It
    // looks like a real revision but matches no render, so the till has nothing to compare with
    // and must send the whole basket.
    auto res = post(c.path, c.form, c.stale ? first.substr(0, first.find('-')) + "-0" : rev);
    // With HX-Reswap set to none, htmx leaves the target alone and applies just the out-of-band
    // parts. A whole basket must come without that header, or the page would drop it.
    EXPECT_EQ(res.Header("HX-Reswap"), c.has.front() == whole ? "" : "none");
    for (const auto& t : c.has) EXPECT_NE(res.body.find(t), std::string::npos) << t << "\n" << res.body;
    for (const auto& t : c.lacks) EXPECT_EQ(res.body.find(t), std::string::npos) << t << "\n" << res.body;
  }

  // The free line goes by its key: the third line, and only it, is deleted.
  const std::string three_lines = rev;
  const std::string deleted = R"~(<div hx-swap-oob="delete:#basket ul.lines > li:nth-child(3)"></div>)~";
  auto gone = post("/api/pos/remove", {{"key", Line("FREE").LineKey}}, rev);
  EXPECT_EQ(gone.Header("HX-Reswap"), "none");
  EXPECT_NE(gone.body.find(deleted), std::string::npos) << gone.body;
  EXPECT_EQ(gone.body.find("Bag"), std::string::npos) << gone.body;

  // A second screen that still shows the three lines is answered from what
  // it shows; a page in another language gets the whole basket.
  auto other = post("/api/pos/scan", {{"code", "NOPE"}}, three_lines);
  EXPECT_EQ(other.Header("HX-Reswap"), "none");
  EXPECT_NE(other.body.find(deleted), std::string::npos) << other.body;
  // The revision sent is current but belongs to an English render. Parts in Arabic put into an
  // English panel would mix the languages, so the answer must be whole.
  auto ar = post("/api/pos/scan?lang=ar", {{"code", "COF"}}, rev);
  EXPECT_EQ(ar.Header("HX-Reswap"), "") << "an English render under an Arabic page";
  EXPECT_NE(ar.body.find(whole), std::string::npos);
}

// The parts a one-line change sends are, byte for byte, those of the whole
// basket they stand for: applied to the page, they leave the basket a fresh
// render would draw (its revision aside).
TEST_F(POSAPITest, TheSentPartsAreThoseOfTheWholeBasket) {
  deps_.State.AllowNegativeInventory = true;
  // Cuts out the text strictly between two markers. When a marker is not found it returns a text
  // that names it, so a failed comparison shows which piece of the markup was not there.
  auto between = [](const std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return std::string("<no ") + from + ">";
    const auto end = text.find(to, at + from.size());
    if (end == std::string::npos) return std::string("<no ") + to + ">";
    return text.substr(at + from.size(), end - at - from.size());
  };
  // Empties the value of each data-rev attribute and leaves the attribute itself, so two renders
  // can be compared although their revisions differ. The search goes on one character past the
  // last hit, which keeps the loop from finding the same attribute again.
  auto without_rev = [](std::string text) {
    for (auto at = text.find(R"(data-rev=")"); at != std::string::npos; at = text.find(R"(data-rev=")", at + 1)) {
      const auto end = text.find('"', at + 10);
      text.erase(at + 10, end - at - 10);
    }
    return text;
  };
  // One line is in the basket before the rows start, so each row appends to a list that already
  // exists.
  ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", "COF"}}, {"HX-Request: true"}).status, 200);
  struct row {
    std::string lang;
    std::string code;  // an item not yet in the basket: its line is added at the end
  };
  // Each row uses an item the basket does not hold yet, because only a new line is sent as an
  // append to the list. The last code is a weighed label, so a line with a weight is compared as
  // well.
  for (const row& c : std::vector<row>{{"en", "MILK"}, {"ar", "FREE"}, {"fa", "bisc"}, {"tr", "FW"}, {"ar", "2100123007508"}}) {
    SCOPED_TRACE(c.lang + " " + c.code);
    const std::string q = "?lang=" + c.lang;
    // The revision is fetched anew in the row's own language. The one from the row before belongs
    // to another language, and naming it would bring the whole basket instead of the parts.
    auto before = Get("/ui/basket" + q, cashier_token_, {"HX-Request: true"});
    const std::string rev = between(before.body, R"(data-rev=")", "\"");
    auto sent = PostForm("/api/pos/scan" + q, cashier_token_, {{"code", c.code}},
                         {"HX-Request: true", "X-CV-Basket-Rev: " + rev});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.Header("HX-Reswap"), "none") << sent.body;
    // Fetched after the scan, so it is the full render of the same basket that the parts describe.
    // The expected answer is cut out of it below.
    auto whole = Get("/ui/basket" + q, cashier_token_, {"HX-Request: true"});
    const std::string& w = whole.body;
    // A new line goes to the end of the list, so the last line element of the full render is the
    // one the scan added.
    const auto last_line = w.rfind(R"(<li class="line")");
    ASSERT_NE(last_line, std::string::npos) << w;
    // Rebuilds the expected answer from the full render, in the order the route sends it: the
    // panel's opening tag with its data attributes, the top, the foot, and then the new line. The
    // end markers include the tag that follows each part, so a closing div nested inside a part
    // does not cut it short.
    const std::string want =
        R"(<div hx-swap-oob="none:#basket" data-basket-state>)" + w.substr(0, w.find('>') + 1) + "</section></div>" +
        R"(<div hx-swap-oob="innerHTML:#basket-top">)" +
        between(w, R"(<div id="basket-top" class="basket-part">)", "</div>\n<div class=\"basket-lines\">") +
        "</div>" + R"(<div hx-swap-oob="innerHTML:#basket-foot">)" +
        between(w, R"(<div id="basket-foot" class="basket-part">)", "</div>\n</section>") + "</div>" +
        R"(<div hx-swap-oob="beforeend:#basket ul.lines">)" + w.substr(last_line, w.rfind("</ul>") - last_line) +
        "</div>";
    EXPECT_EQ(without_rev(sent.body), without_rev(want));
  }
}

// The basket's fragment runs on its locale's table without the request's own
// functions: it must draw byte for byte what it draws through a page's full
// table, with every kind of line and total it shows, in every script.
class BasketFullTableTest : public testing::PagesTest {
 protected:
  // Both the real fragment route and the test's own route are registered before serving starts,
  // and both read the engine set here, so the two renders show one basket.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.State.AllowNegativeInventory = true;
    // Uses the fixture's fixed resolver in place of the database, so the lines depend only on the
    // codes scanned.
    deps_.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                    std::make_shared<testing::fixedResolver>()));
    registerPOSAPI(router_, deps_, sale_services_);
    registerBasket(router_, deps_);
    // The same basket through the table a page runs on.
    router_.Handle(
        "/test/basket-full-table",
        [this](http::ResponseWriter& w, http::Request& r) {
          // The language is resolved from the request, so the same lang parameter selects the same
          // language on this route and on the real one.
          const std::string locale = l10n::ResolveLocale(w, r);
          const std::vector<std::string> files{"ui/partials/basket.html"};
          // The template file is the basket's own. What differs between the two routes is the
          // function table it runs on, so a difference in the output can only come from there.
          auto set = render::RequestTemplate("test.BasketFullTable", "basket.html", locale, r, files);
          if (!set) return http::PlainError(w, set.error().message(), 500);
          auto html = set->ExecuteToString("basket", tmpl::Value(std::make_shared<const pos::Basket>(
                                                         deps_.Engine->Basket())));
          // A template that fails is answered with 500 and the error's text, which the test prints
          // when the status is not 200.
          if (!html) return http::PlainError(w, html.error().message(), 500);
          w.Write(*html).Ignore("the test reads the answer");
        },
        auth::kSignedInRoute);
    Serve();
  }
};

// Fills one basket with a line of each kind, then draws it in four languages by both routes and
// compares the output byte for byte, apart from the revisions.
TEST_F(BasketFullTableTest, TheFragmentDrawsWhatThePagesTableDraws) {
  const auto without_rev = [](std::string text) {
    for (auto at = text.find(R"(data-rev=")"); at != std::string::npos; at = text.find(R"(data-rev=")", at + 1)) {
      text.erase(at + 10, text.find('"', at + 10) - at - 10);
    }
    return text;
  };
  // An age-restricted line (its check and help link), a weighed one, a free
  // one, a quantity above one, a sale discount and a customer.
  for (const auto& code : {"WINE", "2100123007508", "FREE", "COF", "COF"}) {
    ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", code}}, {"HX-Request: true"}).status, 200) << code;
  }
  // The age mark, the discount and the customer are set on the engine directly: how they get there
  // is not under test, only that both tables draw them.
  deps_.Engine->MarkAgeRestricted({"item-wine"});
  ASSERT_TRUE(deps_.Engine->SetDiscount(money::Money::FromMinor(150)));
  deps_.Engine->SetCustomer("cust-1", "Dana");
  for (const std::string lang : {"en", "ar", "fa", "tr"}) {
    SCOPED_TRACE(lang);
    auto sent = Get("/ui/basket?lang=" + lang, cashier_token_, {"HX-Request: true"});
    auto full = Get("/test/basket-full-table?lang=" + lang, cashier_token_, {"HX-Request: true"});
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_EQ(full.status, 200) << full.body;
    // Guards the comparison itself. If the age check were drawn by neither route, the two texts
    // could still be equal and the test would prove less than it says.
    EXPECT_NE(sent.body.find("age-check"), std::string::npos) << sent.body;
    EXPECT_EQ(without_rev(sent.body), without_rev(full.body));
  }
}

// The basket is rendered whole once per version: the same basket again is
// the kept render under its revision, a page that shows the basket as it is
// is sent nothing, and a page whose basket changed (or carries a toast) is.
TEST_F(POSAPITest, TheBasketIsSentAgainOnlyWhenItChanged) {
  // Gives an empty text when the answer carries no revision, so a caller can tell that case from a
  // real value.
  auto rev_of = [](const std::string& body) {
    const auto at = body.find("data-rev=\"");
    return at == std::string::npos ? std::string() : body.substr(at + 10, body.find('"', at + 10) - at - 10);
  };
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  auto first = Get("/ui/basket", cashier_token_);
  // The whole body is compared, revision included. A second render of the same basket would draw
  // the same lines under another revision and so be caught.
  auto again = Get("/ui/basket", cashier_token_);
  ASSERT_FALSE(rev_of(first.body).empty()) << first.body;
  EXPECT_EQ(again.body, first.body) << "the kept render, under the same revision";

  auto shown = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> form,
                   const std::string& rev) {
    return PostForm(path, cashier_token_, form, {"HX-Request: true", "X-CV-Basket-Rev: " + rev});
  };
  const std::string rev = rev_of(first.body);
  // Changes the order type of the only line. The page named the current render, and still gets the
  // lines and not an empty answer.
  auto takeaway = shown("/api/pos/order-type", {{"order_type", "takeaway"}}, rev);
  EXPECT_EQ(takeaway.status, 200);
  EXPECT_NE(takeaway.body.find("Coffee beans"), std::string::npos) << "a change of every line is sent whole";
  const std::string now = rev_of(takeaway.body);
  // Asks for the order type the basket already has, from a page that is up to date. The empty body
  // needs HX-Reswap set to none, since htmx would otherwise swap the emptiness into the page.
  auto same = shown("/api/pos/order-type", {{"order_type", "takeaway"}}, now);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.Header("HX-Reswap"), "none");
  EXPECT_EQ(same.body, "") << "nothing changed since the page's render";
  // The basket's lines are unchanged, yet an answer must go out because of the message. It carries
  // a revision of its own, which the next post names.
  auto toast = shown("/api/pos/scan", {{"code", "NOPE"}}, now);
  EXPECT_NE(toast.body.find("Item not found"), std::string::npos) << toast.body;
  // The page already shows this very toast. The same miss still has to be told again, or the
  // cashier's second scan would seem to do nothing.
  auto twice = shown("/api/pos/scan", {{"code", "NOPE"}}, rev_of(toast.body));
  EXPECT_NE(twice.body.find("Item not found"), std::string::npos) << "a toast is shown each time";
  // Sends the revision from before the change to takeaway. The post itself changes nothing, but
  // the page is behind, so what decides is what the page shows and not whether this request made
  // an edit.
  auto older = shown("/api/pos/order-type", {{"order_type", "takeaway"}}, rev);
  EXPECT_NE(older.body.find("Coffee beans"), std::string::npos) << "a page showing an older basket gets the change";
  // The same basket has its own render and revision in each language, so an Arabic page's revision
  // can never stand for an English render.
  auto ar = Get("/ui/basket?lang=ar", cashier_token_);
  EXPECT_FALSE(rev_of(ar.body).empty());
  EXPECT_NE(rev_of(ar.body), rev_of(Get("/ui/basket", cashier_token_).body)) << "another look, another render";
}

// While the shop refuses to sell beyond stock, the line that takes an item
// past what is on the shelf says so as it is added, and only then.
TEST_F(POSAPITest, AddingBeyondStockWarns) {
  // Turned on explicitly, because the limit on stock is what this test is about. The setting is
  // flipped again at the end to show that the warnings depend on it.
  deps_.State.AllowNegativeInventory = false;
  // Two coffees are on the shelf, so the third one in the basket is the first that must warn.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO inventory (id, item_id, location_id, quantity) "
                                   "VALUES ('inv-cof', 'item-cof', 'loc_main', 2)"));
  // Milk is marked as not stock-keeping and has no inventory row. Wine has no inventory row either
  // but lacks that mark, so it counts as 0 in stock and warns with its first bottle.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price, stock_untracked) "
                                   "VALUES ('item-milk', 'MILK', 'Milk', 210, 1)"));
  struct row {
    std::string name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    std::string warning;  // "" for none
  };
  // The coffee count runs 1, 2, 3, then 4 through the option picker and 6 by the typed quantity,
  // so the rows cover three routes that can raise it. The figure in the message is what is on the
  // shelf, 2, and not how many are lacking.
  const std::vector<row> rows = {
      {"the first of two on the shelf", "/api/pos/scan", {{"code", "COF"}}, ""},
      {"the second", "/api/pos/scan", {{"code", "COF"}}, ""},
      {"the third", "/api/pos/scan", {{"code", "COF"}}, "Not enough stock of Coffee beans for this sale (in stock: 2)"},
      {"an item never stocked", "/api/pos/scan", {{"code", "WINE"}}, "Not enough stock of Red wine for this sale (in stock: 0)"},
      {"an item without stock keeping", "/api/pos/scan", {{"code", "MILK"}, {"qty", "40"}}, ""},
      {"more of an item already short, through the option picker", "/api/pos/scan-with-modifiers",
       {{"code", "COF"}, {"itemId", "item-cof"}}, "Not enough stock of Coffee beans for this sale (in stock: 2)"},
      {"the line's quantity raised", "/api/pos/line", {{"code", "COF"}, {"qty", "6"}},
       "Not enough stock of Coffee beans for this sale (in stock: 2)"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.path, cashier_token_, c.form);
    EXPECT_EQ(res.status, 200) << res.body;
    // The toast is cut out of the answer first, so the warning has to stand inside it and not
    // merely somewhere on the page.
    const std::string toast = Between(res.body, R"(data-testid="basket-toast")", "</div>");
    if (c.warning.empty()) {
      EXPECT_EQ(toast, "") << res.body;
    } else {
      EXPECT_NE(toast.find(c.warning), std::string::npos) << toast;
      EXPECT_NE(toast.find(R"(data-level="warn")"), std::string::npos) << toast;
    }
  }
  EXPECT_EQ(Qty("COF"), 6) << "a warning never keeps a line out";

  // Fewer of an item still short warns of nothing.
  auto fewer = Post("/api/pos/line", manager_token_, {{"key", Line("COF").LineKey}, {"delta", "-1"}, {"reason", "void"}});
  EXPECT_EQ(fewer.status, 200) << fewer.body;
  EXPECT_EQ(Qty("COF"), 5);
  EXPECT_EQ(Between(fewer.body, R"(data-testid="basket-toast")", "</div>"), "") << fewer.body;

  // A shop that sells beyond stock is never warned.
  deps_.State.AllowNegativeInventory = true;
  // Puts coffee back to 6, a step that warned while the setting was off.
  auto more = Post("/api/pos/scan", cashier_token_, {{"code", "COF"}});
  EXPECT_EQ(Between(more.body, R"(data-testid="basket-toast")", "</div>"), "") << more.body;
}

// An Arabic or Persian screen shows a line's quantity in its own digits, as
// it shows the amounts beside it, and reads them back when they are typed.
TEST_F(POSAPITest, AQuantityBoxSpeaksThePagesDigits) {
  // The quantity is typed as an Arabic two. The engine must hold the plain number 2, so that the
  // digits are a matter of display alone.
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}, {"qty", "٢"}}).status, 200);
  ASSERT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(deps_.Engine->Lines()[0].Qty, 2);
  // The Arabic and the Persian two are different characters, although both mean 2. A box that used
  // one set of digits for both languages would fail one of these cases.
  struct Case {
    std::string lang, shown;
  } cases[] = {{"ar", R"(value="٢")"}, {"fa", R"(value="۲")"}, {"en", R"(value="2")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    auto basket = Get("/ui/basket?lang=" + c.lang, cashier_token_);
    // Only the quantity input's own tag is searched, since the same digit can also stand in a
    // price or a total.
    std::string box = Between(basket.body, R"(<input class="qty-input")", ">");
    EXPECT_NE(box.find(c.shown), std::string::npos) << box;
  }
  const std::string key = deps_.Engine->Lines()[0].LineKey;
  // The post names no language, so the digits are read by what they are and not by the language of
  // the page.
  ASSERT_EQ(Post("/api/pos/line", cashier_token_, {{"key", key}, {"qty", "۵"}}).status, 200);
  EXPECT_EQ(deps_.Engine->Lines()[0].Qty, 5) << "Persian digits typed back";
}

// Walks one basket through the codes that are not items: a customer's loyalty number, promotions,
// receipts and orders. The steps depend on each other, since the discount and the linked customer
// carry over from one to the next.
TEST_F(POSAPITest, ScanFindsCustomersPromotionsAndReceipts) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO customers (id, name, loyalty_no) VALUES ('cust-1', 'Dana', 'LOY-77')"));
  // A percentage is kept in hundredths of a percent, so 1000 is 10 %, while an amount is in pence.
  // VIP10 belongs to one customer. MILK is also the code of an item, which gives the ambiguous
  // scan further down.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO promotions (code, type, value, customer_id) VALUES "
                             "('SAVE5', 'amount', 500, NULL), ('VIP10', 'percent', 1000, 'cust-1'), "
                             "('MILK', 'amount', 100, NULL)"));
  // One receipt number contains a slash, to test how it is written into an address. The other sale
  // is voided and must not open a refund.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO sales (id, receipt_no, status, subtotal, total) VALUES "
                             "('s-1', 'R-1/2', 'completed', 100, 100), ('s-2', 'R-9', 'voided', 100, 100)"));
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}, {"qty", "2"}}).status, 200);

  // A customer's own promotion is nothing until the customer is linked.
  EXPECT_NE(Post("/api/pos/scan", cashier_token_, {{"code", "VIP10"}}).body.find("Item not found"), std::string::npos);
  // The customer is sent along with the scan and linked before the code is looked up, so the
  // promotion that was unknown a moment ago now applies: 10 % of two coffees at 12.00 is 240.
  auto vip = Post("/api/pos/scan", cashier_token_, {{"code", "VIP10"}, {"customerId", "cust-1"}});
  EXPECT_NE(vip.body.find("Promotion VIP10 applied"), std::string::npos);
  EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 240);
  EXPECT_NE(Post("/api/pos/scan", cashier_token_, {{"code", "SAVE5"}}).body.find("Promotion SAVE5 applied"),
            std::string::npos);
  // The new promotion takes the place of the one before. Were they added up, this would be 740.
  EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 500);

  // The customer is taken off again so that the link checked next can only come from the scan. The
  // code is sent in small letters although it is stored in capitals.
  deps_.Engine->SetCustomer("", "");
  auto linked = Post("/api/pos/scan", cashier_token_, {{"code", "loy-77"}});
  EXPECT_NE(linked.body.find("Customer Dana linked"), std::string::npos);
  EXPECT_EQ(deps_.Engine->CustomerID(), "cust-1");

  // A code that is an item and a promotion adds nothing until the cashier chooses.
  auto both = Post("/api/pos/scan", cashier_token_, {{"code", "MILK"}});
  EXPECT_NE(both.body.find("data-testid=\"scan-choices\""), std::string::npos);
  // The choices come in a fixed order, the item before the promotion.
  EXPECT_LT(both.body.find("data-kind=\"item\""), both.body.find("data-kind=\"promo\""));
  EXPECT_EQ(Qty("MILK"), 0);
  // The same code is sent again with the kind the cashier chose. As a promotion it sets the
  // discount to 100 and adds no milk, and as an item it adds one.
  EXPECT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "MILK"}, {"kind", "promo"}}).status, 200);
  EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 100);
  EXPECT_EQ(Qty("MILK"), 0);
  EXPECT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "MILK"}, {"kind", "item"}}).status, 200);
  EXPECT_EQ(Qty("MILK"), 1);

  auto receipt = Post("/api/pos/scan", cashier_token_, {{"code", "R-1/2"}});
  EXPECT_EQ(receipt.status, 200);
  // The slash is written as %2F so that the receipt number stays one segment of the path. The body
  // is empty because the page is about to be left.
  EXPECT_EQ(receipt.Header("HX-Redirect"), "/refund/R-1%2F2");
  EXPECT_EQ(receipt.body, "");
  // An order being prepared opens its page; a collected one its refund; a cancelled one says so.
  struct orderScan {
    std::string status, redirect, toast;
  };
  // Each pass adds a further event to the same receipt and removes none, so the answer has to
  // follow the event added last. The completed sale underneath stays as it is throughout.
  for (const auto& o : std::vector<orderScan>{{"preparing", "/orders/R-1%2F2", ""},
                                               {"collected", "/refund/R-1%2F2", ""},
                                               {"cancelled", "", "This order was cancelled"}}) {
    SCOPED_TRACE(o.status);
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO order_status_events (id, receipt_no, status, created_at) "
                               "VALUES (?, 'R-1/2', ?, '2026-03-14T12:00:00Z')",
                               "ev-" + o.status, o.status));
    auto scanned = Post("/api/pos/scan", cashier_token_, {{"code", "R-1/2"}});
    EXPECT_EQ(scanned.status, 200);
    EXPECT_EQ(scanned.Header("HX-Redirect"), o.redirect);
    if (!o.toast.empty()) {
      EXPECT_NE(scanned.body.find(o.toast), std::string::npos) << scanned.body;
    }
  }
  auto voided = Post("/api/pos/scan", cashier_token_, {{"code", "R-9"}});
  EXPECT_NE(voided.body.find("This sale is not completed"), std::string::npos);
  // The level is info and not error: the scan did find a sale, there is just nothing to open for
  // it.
  EXPECT_NE(voided.body.find("data-level=\"info\""), std::string::npos);
  // None of the receipts, promotions and customers scanned above may have touched the goods in the
  // basket.
  EXPECT_EQ(Qty("COF"), 2);
}

// Starts a tender on the engine without taking a payment, tries two edits, and then ends it to
// show that the same edit goes through again.
TEST_F(POSAPITest, BasketEditsAreRefusedDuringATender) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  // Marks a tender as in flight. It must be matched by EndTender below, because edits are refused
  // for as long as the mark stands.
  ASSERT_TRUE(deps_.Engine->TryBeginTender());
  // The post also names a customer, which a normal scan would link. That the customer is still
  // empty afterwards shows that the refusal came before any part of the request was carried out.
  auto scan = Post("/api/pos/scan", cashier_token_, {{"code", "MILK"}, {"customerId", "CUST-1"}});
  EXPECT_EQ(scan.status, 200);
  EXPECT_NE(scan.body.find("Payment in progress"), std::string::npos);
  EXPECT_EQ(deps_.Engine->CustomerID(), "");
  auto discount = Post("/api/pos/discount", manager_token_, {{"discount", "100"}});
  // The scan answers 200 with a message in the basket, while this route answers 409 with a code,
  // and HX-Reswap set to none keeps that text out of the page.
  EXPECT_EQ(discount.status, 409);
  EXPECT_NE(discount.body.find("\"tender_in_flight\""), std::string::npos);
  EXPECT_EQ(discount.Header("HX-Reswap"), "none");
  // Reading the basket is allowed during a tender. The header tells the page about it, and is gone
  // as soon as the tender ends.
  EXPECT_EQ(Get("/ui/basket", cashier_token_).Header("X-CV-Tender-In-Flight"), "1");
  deps_.Engine->EndTender();
  EXPECT_EQ(Get("/ui/basket", cashier_token_).Header("X-CV-Tender-In-Flight"), "");
  EXPECT_EQ(Post("/api/pos/discount", manager_token_, {{"discount", "100"}}).status, 200);
  EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 100);
}

TEST_F(POSAPITest, BasketRoutesTakePostOnly) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  // Each address carries in its query the values that would change the basket, so a route that
  // also took GET would be noticed in the quantity or the discount below and not only in the
  // status.
  for (std::string path : {"/api/pos/scan?code=COF", "/api/pos/remove?key=x", "/api/pos/discount?discount=5",
                           "/api/pos/line?code=COF&qty=9", "/api/pos/order-type?order_type=takeaway"}) {
    SCOPED_TRACE(path);
    auto res = Get(path, cashier_token_);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.Header("Allow"), "POST");
  }
  EXPECT_EQ(Qty("COF"), 1);
  EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 0);
}

// Follows one coffee line through removal and reduction by a cashier, by a cashier with a
// manager's PIN, and by the manager. The counts of shrinkage rows and audit rows build up over the
// test, so the order of the steps matters.
TEST_F(POSAPITest, RemovalAndReductionNeedTheRightOrAManager) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "FREE"}}).status, 200);
  // Fetched once and used to the end: the line keeps its key while its quantity changes, and a
  // second scan of the same item raises this line instead of starting another.
  std::string key = Line("COF").LineKey;

  // A line worth nothing goes without reason, right or record.
  EXPECT_EQ(Post("/api/pos/remove", cashier_token_, {{"key", Line("FREE").LineKey}}).status, 200);
  EXPECT_EQ(Qty("FREE"), 0);
  EXPECT_EQ(ShrinkageRows(), 0);

  EXPECT_EQ(Post("/api/pos/remove", cashier_token_, {{"key", key}}).status, 400);
  // The reason must be spelt exactly as the till knows it. With a capital letter it is refused
  // just as a reason left out is.
  EXPECT_EQ(Post("/api/pos/remove", cashier_token_, {{"key", key}, {"reason", "Void"}}).status, 400);

  // The minus button on quantity one: the cashier gets the prompt with "void".
  auto prompt = Post("/api/pos/line", cashier_token_, {{"key", key}, {"delta", "-1"}, {"discount", "0"}});
  EXPECT_EQ(prompt.status, 200);
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_EQ(prompt.Header("HX-Retarget"), "#shrinkage-hint");
  EXPECT_NE(prompt.body.find("name=\"reason\" value=\"void\""), std::string::npos);
  EXPECT_NE(prompt.body.find("name=\"from_qty\" value=\"1\""), std::string::npos);
  EXPECT_EQ(Qty("COF"), 1);

  // Another screen raises the quantity before the manager types the PIN: the approval does not carry over.
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  // The PIN is right, but from_qty says 1 while the line now holds 2. Without that comparison, the
  // manager's approval to void one coffee would void two.
  auto stale = Post("/api/pos/line", cashier_token_,
                    {{"key", key}, {"qty", "0"}, {"from_qty", "1"}, {"discount", "0"}, {"from_discount", "0"},
                     {"reason", "void"}, {"override_pin", "2222"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(stale.body.find("data-testid=\"line-changed\""), std::string::npos);
  EXPECT_EQ(Qty("COF"), 2);

  // As the prompt saw it, the manager's PIN takes the line down and both people are on record.
  auto approved = Post("/api/pos/line", cashier_token_,
                       {{"key", key}, {"qty", "1"}, {"from_qty", "2"}, {"discount", "0"}, {"from_discount", "0"},
                        {"reason", "waste"}, {"override_pin", "2222"}});
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(Qty("COF"), 1);
  // The refused attempts before this one left no row, so the approved reduction is the first.
  EXPECT_EQ(ShrinkageRows(), 1);
  auto rows = AuditRows("waste");
  ASSERT_EQ(rows.size(), 1u);
  // After an approval the actor is the manager whose PIN was typed, and the blocked actor is the
  // cashier who asked. When the manager acts alone, as further down, the second field is empty.
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);

  // A removal approved for one quantity is refused once the line changed.
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  auto removal = Post("/api/pos/remove", cashier_token_,
                      {{"key", key}, {"reason", "void"}, {"from_qty", "1"}, {"override_pin", "2222"}});
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(Qty("COF"), 2);

  // The manager's own right removes at once.
  EXPECT_EQ(Post("/api/pos/remove", manager_token_, {{"key", key}, {"reason", "comp"}}).status, 200);
  EXPECT_EQ(Qty("COF"), 0);
  // One row from the approved waste and one from this removal. The removal refused with 409 in
  // between added none.
  EXPECT_EQ(ShrinkageRows(), 2);
  auto comp = AuditRows("comp");
  ASSERT_EQ(comp.size(), 1u);
  EXPECT_EQ(comp[0].ActorID, manager_);
  EXPECT_EQ(comp[0].BlockedActorID, "");
}

// Sends edits that must leave a line of two coffees alone, then a few that must change it, with
// the right or without.
TEST_F(POSAPITest, LineEditAnswers) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}, {"qty", "2"}}).status, 200);
  std::string key = Line("COF").LineKey;
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string body;
  };
  // Sent as the manager, so that no row is stopped for lack of a right. A figure such as 1,000
  // could mean one or a thousand, so it is refused as unclear and not guessed. A code that matches
  // nothing returns the basket as it is, while a key that matches nothing means that the line has
  // changed since the page was drawn.
  const std::vector<row> rows = {
      {"no key or code", {{"qty", "1"}}, 400, "key or code required"},
      {"bad from_qty", {{"key", key}, {"from_qty", "x"}}, 400, "invalid from_qty"},
      {"bad from_discount", {{"key", key}, {"from_discount", "12x"}}, 400, "invalid from_discount"},
      {"bad delta", {{"key", key}, {"delta", "up"}}, 400, "invalid delta"},
      {"bad qty", {{"key", key}, {"qty", "-1"}}, 400, "invalid qty"},
      {"a word after the count", {{"key", key}, {"qty", "2 x"}}, 400, "invalid qty"},
      {"an exponent", {{"key", key}, {"qty", "1e3"}}, 400, "invalid qty"},
      {"more than a till counts", {{"key", key}, {"qty", "2000000"}}, 400, "invalid qty"},
      // Counted to the thousandth: a part of one is no quantity.
      {"less than a thousandth", {{"key", key}, {"qty", "0.0005"}}, 400, "invalid qty"},
      {"a part of a thousandth more", {{"key", key}, {"qty", "1.0004"}}, 400, "invalid qty"},
      {"a step of a part of a thousandth", {{"key", key}, {"delta", "0.0004"}}, 400, "invalid delta"},
      {"a count with a thousands group", {{"key", key}, {"qty", "1,000"}}, 400, "Quantity unclear"},
      {"grouping and decimals", {{"key", key}, {"qty", "1.234,5"}}, 400, "Quantity unclear"},
      {"decimals and grouping", {{"key", key}, {"qty", "1,234.5"}}, 400, "Quantity unclear"},
      {"an unknown code changes nothing", {{"code", "NOPE"}, {"qty", "5"}}, 200, "id=\"basket\""},
      {"an unknown key has changed", {{"key", "gone"}, {"qty", "5"}}, 409, "line-changed"},
      {"a discount beyond the line", {{"key", key}, {"qty", "2"}, {"discount", "99999"}}, 200, "The discount can"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/pos/line", manager_token_, c.form);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body.substr(0, 400);
    // Checked after each row, so the first row that changes the quantity is the one reported.
    EXPECT_EQ(Qty("COF"), 2);
  }
  // Raising the quantity by code never asks; a discount raise by a cashier does.
  EXPECT_EQ(Post("/api/pos/line", cashier_token_, {{"code", "COF"}, {"qty", "3"}}).status, 200);
  EXPECT_EQ(Qty("COF"), 3);
  auto raise = Post("/api/pos/line", cashier_token_, {{"key", key}, {"qty", "3"}, {"discount", "150"}});
  EXPECT_EQ(raise.Header("X-CV-Response"), "elevation-prompt");
  // The prompt alone must not give the discount. It is set only by the manager's post that
  // follows.
  EXPECT_EQ(Line("COF").LineDiscount.Minor(), 0);
  auto given = Post("/api/pos/line", manager_token_, {{"key", key}, {"qty", "3"}, {"discount", "150"}});
  EXPECT_EQ(given.status, 200);
  EXPECT_EQ(Line("COF").LineDiscount.Minor(), 150);
  // The line's box shows its discount, and each change of its quantity posts
  // it back (the two steps and the box); the total reads the same in the
  // totals and on the phone's bar.
  auto count = [&](std::string_view text) {
    size_t n = 0;
    for (auto at = given.body.find(text); at != std::string::npos; at = given.body.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"(name="discount_major" aria-label=)"), 1u) << given.body;
  EXPECT_EQ(count(R"(dir="ltr" value="1.50")"), 1u) << given.body;
  // The fields are JSON inside an HTML attribute, so their quotes appear as &#34;. A control that
  // did not send the 150 back would clear the discount, because a post without that field sets it
  // to 0, as the end of this test shows.
  EXPECT_EQ(count("&#34;discount&#34;:150,&#34;key&#34;:"), 3u) << given.body;
  const auto total_at = given.body.find(R"(data-testid="tot-total")");
  ASSERT_NE(total_at, std::string::npos) << given.body;
  // The total is read out of the page, from the end of its tag to the next one, and then looked
  // for on the phone's bar, so the two are compared with each other and not with a fixed figure.
  const auto total_from = given.body.find('>', total_at) + 1;
  const std::string total = given.body.substr(total_from, given.body.find('<', total_from) - total_from);
  EXPECT_NE(total, "");
  EXPECT_NE(given.body.find("<span>" + total + "</span></div>"), std::string::npos) << given.body;
  auto audit = AuditRows("line_discount");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].ActorID, manager_);
  // Lowering it is the cashier's own to do.
  EXPECT_EQ(Post("/api/pos/line", cashier_token_, {{"key", key}, {"qty", "3"}}).status, 200);
  EXPECT_EQ(Line("COF").LineDiscount.Minor(), 0);
  // Lowering a discount needs no approval but is still put on record, so this is the second row.
  EXPECT_EQ(AuditRows("line_discount").size(), 2u);
}

// The line's discount box takes the shop's money as the sale discount box
// does (12.00 coffee beans, a manager, so no raise asks for a PIN): what it
// reads becomes the line's discount, and what it cannot read is refused
// with a message while the discount the line had stays.
TEST_F(POSAPITest, LineDiscountIsTypedInTheShopsMoney) {
  ASSERT_EQ(Post("/api/pos/scan", manager_token_, {{"code", "COF"}}).status, 200);
  const std::string key = Line("COF").LineKey;
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    int64_t discount;  // the line's discount afterwards, from 0.50 before
    std::string body;  // a part of the answer
  };
  const std::string unreadable = "is not an amount";
  // The box's field is in pounds, so 0.30 becomes 30, while the screen's own field is in whole
  // pence and refuses the same text. 12.01 is a proper amount, one penny above the line's 12.00,
  // so it is answered with the limit and status 200 and not as unreadable.
  const std::vector<row> rows = {
      {"pence typed as pounds", {{"discount_major", "0.30"}}, 200, 30, R"(value="0.30")"},
      {"a decimal comma", {{"discount_major", "0,30"}}, 200, 30, R"(value="0.30")"},
      {"Arabic digits and mark", {{"discount_major", "٠٫٣٠"}}, 200, 30, R"(value="0.30")"},
      {"whole pounds", {{"discount_major", " 2 "}}, 200, 200, R"(value="2.00")"},
      {"an emptied box", {{"discount_major", ""}}, 200, 0, R"(name="discount_major")"},
      {"a word", {{"discount_major", "abc"}}, 400, 50, unreadable},
      {"a sign", {{"discount_major", "-0.30"}}, 400, 50, unreadable},
      {"more places than the money has", {{"discount_major", "0.305"}}, 400, 50, unreadable},
      {"a thousands group", {{"discount_major", "1,000.00"}}, 400, 50, unreadable},
      {"a unit", {{"discount_major", "30p"}}, 400, 50, unreadable},
      {"more than the line", {{"discount_major", "12.01"}}, 200, 50, "The discount can"},
      {"the screen's own field unreadable", {{"discount", "0.30"}}, 400, 50, "invalid discount"},
      {"the screen's own field negative", {{"discount", "-5"}}, 400, 50, "invalid discount"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    // Each row starts from a discount of 50, so the rows do not depend on each other, and a
    // refused row can be told from an accepted one by the 50 that remains.
    ASSERT_EQ(Post("/api/pos/line", manager_token_, {{"key", key}, {"discount", "50"}}).status, 200);
    ASSERT_EQ(Line("COF").LineDiscount.Minor(), 50);
    auto form = c.form;
    // The rows are constant, so the form is copied before the line's key is put in front.
    form.insert(form.begin(), {"key", key});
    auto res = Post("/api/pos/line", manager_token_, form);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body.substr(0, 600);
    EXPECT_EQ(Line("COF").LineDiscount.Minor(), c.discount);
    // None of these posts names a quantity, and the line must keep the one it has.
    EXPECT_EQ(Qty("COF"), 1);
  }
  // A refusal the cashier typed is the basket again, whole, with the line's
  // box showing the discount it still has, and the message at the top.
  auto refused = Post("/api/pos/line", manager_token_, {{"key", key}, {"discount_major", "abc"}});
  EXPECT_EQ(refused.status, 400);
  // The answer is sent to the basket panel in spite of the 400, so the cashier sees the message
  // and the box goes back to the discount that is in force.
  EXPECT_EQ(refused.Header("HX-Retarget"), "#basket");
  EXPECT_NE(refused.body.find(R"(data-testid="basket-toast" data-level="error")"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("“abc”"), std::string::npos) << "the message names what was typed";
  EXPECT_NE(refused.body.find(R"(name="discount_major")"), std::string::npos);
  EXPECT_NE(refused.body.find(R"(value="0.50")"), std::string::npos) << refused.body;
}

TEST_F(POSAPITest, SaleDiscount) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "MILK"}, {"qty", "2"}}).status, 200);

  EXPECT_EQ(Post("/api/pos/discount", cashier_token_, {{"discount", "100"}, {"from_discount", "12x"}}).status, 400);
  // The page claims that the discount was 5 while it is 0, so the post is refused before any
  // question of rights arises.
  auto stale = Post("/api/pos/discount", cashier_token_, {{"discount", "100"}, {"from_discount", "5"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(stale.body.find("The sale changed"), std::string::npos);

  auto prompt = Post("/api/pos/discount", cashier_token_, {{"discount", "162"}, {"from_discount", "0"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("name=\"from_discount\" value=\"0\""), std::string::npos);
  // The same change is answered here with 403 and a code, where the post above got a prompt to
  // fill in. Neither may set the discount.
  auto api = Post("/api/pos/discount", cashier_token_, {{"discount", "162"}}, false);
  EXPECT_EQ(api.status, 403);
  EXPECT_NE(api.body.find("\"forbidden\""), std::string::npos);
  EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 0);

  auto approved = Post("/api/pos/discount", cashier_token_,
                       {{"discount", "162"}, {"from_discount", "0"}, {"override_pin", "2222"}});
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.Header("HX-Retarget"), "#basket");
  // 16.20 less 1.62 at the shop's 20 % inside the prices.
  EXPECT_NE(approved.body.find("data-total-minor=\"1458\""), std::string::npos);
  auto rows = AuditRows("sale_discount");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);

  // The same amount again writes nothing; lowering it is the cashier's own.
  EXPECT_EQ(Post("/api/pos/discount", cashier_token_, {{"discount", "162"}}).status, 200);
  EXPECT_EQ(AuditRows("sale_discount").size(), 1u);
  // What cannot be read, or lies beyond what the till takes, changes nothing.
  for (std::string typed : {"abc", "-5", "100000000001", "9223372036854775808", "1.62"}) {
    SCOPED_TRACE(typed);
    auto refused = Post("/api/pos/discount", cashier_token_, {{"discount", typed}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("discount must be a whole number of minor units from 0 to 100000000000"),
              std::string::npos) << refused.body;
    EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 162);
  }
  // An empty field means no discount, so it sets 0 and is not refused like the texts above.
  EXPECT_EQ(Post("/api/pos/discount", cashier_token_, {{"discount", ""}}).status, 200);
  EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), 0);
  rows = AuditRows("sale_discount");
  ASSERT_EQ(rows.size(), 2u);
  // Searched for without relying on the order of the rows. Lowering was the cashier's own act, so
  // the row names the cashier as actor and nobody as blocked.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& a) {
    return a.ActorID == cashier_ && a.BlockedActorID.empty();
  }));
}

// The sale discount box beside the totals takes the shop's money as a line's
// box does (16.20 of goods, a manager, so no raise asks for a PIN): what it
// reads becomes the sale discount, and what it cannot read is refused with
// the line box's own message, in the cashier's language, while the discount
// the sale had stays. An amount written right but beyond what the till takes
// is told the till's range, not that it is no amount.
TEST_F(POSAPITest, SaleDiscountIsTypedInTheShopsMoney) {
  ASSERT_EQ(Post("/api/pos/scan", manager_token_, {{"code", "COF"}}).status, 200);
  ASSERT_EQ(Post("/api/pos/scan", manager_token_, {{"code", "MILK"}, {"qty", "2"}}).status, 200);
  struct row {
    std::string typed;
    int status;
    int64_t discount;  // the sale discount afterwards, from 0.50 before
    bool beyond = false;  // an amount beyond the bound: told the range
  };
  // The last amount is 100000000001 in pence, one more than the till takes. It alone is marked as
  // beyond, since it is written correctly and should be told the range.
  const std::vector<row> rows = {
      {"0.30", 200, 30},   {"0,30", 200, 30},   {"٠٫٣٠", 200, 30},    {" 2 ", 200, 200},
      {"", 200, 0},        {"abc", 400, 50},    {"-1", 400, 50},      {"-0.30", 400, 50},
      {"0.305", 400, 50},  {"1,000.00", 400, 50}, {"30p", 400, 50},   {"1e3", 400, 50},
      {"1000000000.01", 400, 50, true},
  };
  // The text of the basket's toast in an answer; empty without one.
  auto toast = [](const std::string& body) {
    const size_t at = body.find(R"(data-testid="basket-toast")");
    if (at == std::string::npos) return std::string();
    const size_t from = body.find("<span>", at) + 6;
    return body.substr(from, body.find("</span>", from) - from);
  };
  const std::string coffee = Line("COF").LineKey;
  for (const std::string locale : {"en", "ar"}) {
    for (const auto& c : rows) {
      SCOPED_TRACE(locale + ": “" + c.typed + "”");
      // Sets the discount back to 50 before each row, which also makes the from_discount sent
      // below agree with the sale.
      ASSERT_EQ(Post("/api/pos/discount", manager_token_, {{"discount", "50"}}).status, 200);
      ASSERT_EQ(deps_.Engine->SaleDiscount().Minor(), 50);
      // Counted after that reset, because the reset can write an audit row of its own.
      const size_t audited = AuditRows("sale_discount").size();
      auto res = Post("/api/pos/discount?lang=" + locale, manager_token_,
                      {{"discount_major", c.typed}, {"from_discount", "50"}});
      EXPECT_EQ(res.status, c.status) << res.body.substr(0, 600);
      EXPECT_EQ(deps_.Engine->SaleDiscount().Minor(), c.discount);
      EXPECT_EQ(res.Header("HX-Retarget"), "#basket") << "the answer is the basket, refused or not";
      EXPECT_NE(res.body.find(R"(data-testid="sale-discount-input")"), std::string::npos) << res.body.substr(0, 600);
      if (c.status == 200) {
        EXPECT_EQ(toast(res.body), "");
        continue;
      }
      // One message for either box: the line's box refuses the same text
      // in the same words.
      auto line = Post("/api/pos/line?lang=" + locale, manager_token_, {{"key", coffee}, {"discount_major", c.typed}});
      EXPECT_EQ(line.status, 400);
      if (c.beyond) {
        EXPECT_NE(toast(res.body).find(locale == "en" ? "this till takes amounts from £0.00 to £1,000,000,000.00"
                                                      : "تقبل نقطة البيع هذه المبالغ من"),
                  std::string::npos)
            << toast(res.body);
      } else {
        EXPECT_NE(toast(res.body).find(c.typed), std::string::npos)
            << toast(res.body) << ": the message names the text as it was typed";
      }
      EXPECT_EQ(toast(res.body), toast(line.body));
      EXPECT_NE(res.body.find(R"(data-level="error")"), std::string::npos);
      EXPECT_EQ(AuditRows("sale_discount").size(), audited) << "a refusal changes nothing to audit";
    }
  }
  EXPECT_NE(Post("/api/pos/discount?lang=ar", manager_token_, {{"discount_major", "abc"}}).body.find("ليس مبلغًا"),
            std::string::npos)
      << "said in the cashier's language";
}

TEST_F(POSAPITest, AgeCheck) {
  // Wine is the restricted item. Coffee is added beside it as a line that takes no age check.
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "WINE"}}).status, 200);
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  std::string wine = Line("WINE").LineKey;
  // The outcome must match exactly, so the capital letter makes it unknown. The next post has a
  // valid outcome but names a line without an age limit, and is refused as well.
  EXPECT_EQ(Post("/api/pos/age-check", cashier_token_, {{"key", wine}, {"outcome", "Accepted"}}).status, 400);
  EXPECT_EQ(Post("/api/pos/age-check", cashier_token_, {{"key", Line("COF").LineKey}, {"outcome", "accepted"}}).status,
            400);
  auto refused = Post("/api/pos/age-check", cashier_token_, {{"key", wine}, {"outcome", "refused"}});
  EXPECT_EQ(refused.status, 200);
  // After a refusal the check stays unfolded on the line, so the cashier still has it in view.
  EXPECT_NE(refused.body.find("<details class=\"age-check\" open>"), std::string::npos);
  EXPECT_EQ(Post("/api/pos/age-check", cashier_token_, {{"key", wine}, {"outcome", "accepted"}}).status, 200);
  auto checks = deps_.Engine->AgeChecks();
  // The acceptance replaces the refusal recorded for the same line, so one check remains, with the
  // last outcome and the cashier who gave it.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Outcome, "accepted");
  EXPECT_EQ(checks[0].CashierID, cashier_);
}

TEST_F(POSAPITest, OrderTypeAndTable) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  EXPECT_EQ(Post("/api/pos/order-type", cashier_token_, {{"order_type", "takeaway"}}).status, 200);
  EXPECT_EQ(Line("COF").OrderType, "takeaway");
  // A type the till does not know is not an error: the answer is 200 and the line's type is
  // cleared, not left at takeaway.
  EXPECT_EQ(Post("/api/pos/order-type", cashier_token_, {{"order_type", "Takeaway"}}).status, 200);
  EXPECT_EQ(Line("COF").OrderType, "");
  // A table the shop does not have: the basket keeps none.
  auto table = Post("/api/pos/table", cashier_token_, {{"table_id", "T1"}});
  EXPECT_EQ(table.status, 200);
  // A missing table must not be reported as one that is taken, which would send the cashier
  // looking for another party.
  EXPECT_EQ(table.body.find("That table is already occupied"), std::string::npos);
  EXPECT_EQ(deps_.Engine->TableID(), "");
}

TEST_F(POSAPITest, ModifierPicker) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  // An item that is gone is treated by where the request came from. From a tile the answer is 200
  // and makes the page reload its buttons, since the tile is out of date. Without that source the
  // same request is a plain 404.
  auto stale = Get("/ui/pos/modifiers?item=item-x&code=GONE&src=tile", cashier_token_);
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.Header("HX-Trigger"), "buttons-changed");
  EXPECT_EQ(Get("/ui/pos/modifiers?item=item-x&code=GONE", cashier_token_).status, 404);
  auto picker = Get("/ui/pos/modifiers?item=item-cof&code=COF&src=tile", cashier_token_);
  EXPECT_EQ(picker.status, 200);
  EXPECT_NE(picker.body.find("/api/pos/scan-with-modifiers"), std::string::npos);

  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string toast;
  };
  // All of these are refused with 400 and leave the one coffee alone. The first has a code and an
  // item id that do not belong together, so neither can be taken at its word.
  const std::vector<row> rows = {
      {"code of another item", {{"code", "MILK"}, {"itemId", "item-cof"}}, 400, "Item not found"},
      {"a variant the item does not have",
       {{"code", "COF"}, {"itemId", "item-cof"}, {"variantId", "v-1"}},
       400,
       "The options for this item just changed"},
      // The picker's add takes the quantities the scan takes, and no other.
      {"a quantity of words", {{"code", "COF"}, {"itemId", "item-cof"}, {"qty", "abc"}}, 400,
       "A quantity is a number above 0"},
      {"a quantity below nothing", {{"code", "COF"}, {"itemId", "item-cof"}, {"qty", "-1"}}, 400,
       "A quantity is a number above 0"},
      {"a quantity no line sells", {{"code", "COF"}, {"itemId", "item-cof"}, {"qty", "2000000"}}, 400,
       "too large for one line"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/pos/scan-with-modifiers", cashier_token_, c.form);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.toast), std::string::npos);
    EXPECT_EQ(Qty("COF"), 1);
  }
  // An empty quantity counts as one, as it does for a scan, so coffee goes from 1 to 2.
  EXPECT_EQ(Post("/api/pos/scan-with-modifiers", cashier_token_, {{"code", "COF"}, {"itemId", "item-cof"}, {"qty", ""}})
                .status,
            200);
  EXPECT_EQ(Qty("COF"), 2);
  EXPECT_EQ(Get("/ui/pos/modifiers?item=item-cof&code=COF&qty=0", cashier_token_).status, 400);
}

// Sets up two groups of options for coffee, one required and one optional, then sends choices that
// break their rules and finally a set that fits.
TEST_F(POSAPITest, ModifierChoicesAreCheckedAgainstTheCatalogue) {
  catalog::ModifierRepo groups;
  // This group demands one or two choices, so leaving it out is an error.
  auto saved = groups.SaveGroup(ctx_, fx_->db(),
                               {.ID = "g-milk",
                                .Create = true,
                                .Name = "Milk choice",
                                .Required = true,
                                .MinSelect = 1,
                                .MaxSelect = 2,
                                .Options = std::vector<catalog::ModifierOption>{
                                    {.ID = "o-oat", .Name = "Oat", .PriceDeltaMinor = 40, .IsActive = true},
                                    {.ID = "o-soy", .Name = "Soy", .PriceDeltaMinor = 30, .IsActive = true}},
                                .AttachItemIDs = {"item-cof"}});
  ASSERT_TRUE(saved) << saved.error().message();
  // This group allows none or one, so it can be left out.
  saved = groups.SaveGroup(ctx_, fx_->db(),
                               {.ID = "g-size",
                                .Create = true,
                                .Name = "Size",
                                .MinSelect = 0,
                                .MaxSelect = 1,
                                .Options = std::vector<catalog::ModifierOption>{
                                    {.ID = "o-large", .Name = "Large", .PriceDeltaMinor = 50, .IsActive = true}},
                                .AttachItemIDs = {"item-cof"}});
  ASSERT_TRUE(saved) << saved.error().message();
  auto picker = Get("/ui/pos/modifiers?item=item-cof&code=COF&src=tile", cashier_token_);
  // The control follows from the group's maximum: with up to two choices the options are
  // checkboxes, with one they are radio buttons.
  EXPECT_NE(picker.body.find("type=\"checkbox\" name=\"mod_g-milk\""), std::string::npos);
  EXPECT_NE(picker.body.find("type=\"radio\" name=\"mod_g-size\""), std::string::npos);

  using form = std::vector<std::pair<std::string, std::string>>;
  const form base{{"code", "COF"}, {"itemId", "item-cof"}};
  // Adds fields to the two that each post needs. A field name may occur more than once, which is
  // how several options of one group are sent.
  auto with = [&](form extra) {
    form f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct row {
    std::string name;
    form fields;
    std::string toast;
  };
  // In the second row oat is sent twice beside soy. Only two different options are named, which
  // the group would allow, but the three values sent are counted. In the third row the option
  // exists but belongs to the other group.
  const std::vector<row> rows = {
      {"below the group's minimum", with({}), "Milk choice: choose between 1 and 2"},
      {"above its maximum",
       with({{"mod_g-milk", "o-oat"}, {"mod_g-milk", "o-soy"}, {"mod_g-milk", "o-oat"}}),
       "Milk choice: choose between 1 and 2"},
      {"another group's option", with({{"mod_g-milk", "o-large"}}), "Invalid customization selected"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/pos/scan-with-modifiers", cashier_token_, c.fields);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find(c.toast), std::string::npos);
    EXPECT_EQ(Qty("COF"), 0);
  }
  auto added = Post("/api/pos/scan-with-modifiers", cashier_token_,
                    with({{"mod_g-milk", "o-soy"}, {"mod_g-milk", "o-oat"}, {"mod_g-size", "o-large"}, {"qty", "2"}}));
  EXPECT_EQ(added.status, 200);
  pos::BasketLine line = Line("COF");
  EXPECT_EQ(line.Qty, 2);
  // The unit price with every chosen delta.
  EXPECT_EQ(line.PriceCents.Minor(), 1200 + 30 + 40 + 50);
  ASSERT_EQ(line.Modifiers.size(), 3u);
  // The options keep the order in which they were sent, soy before oat, and not the order in which
  // the group lists them.
  EXPECT_EQ(line.Modifiers[0].OptionName, "Soy");
  EXPECT_EQ(line.Modifiers[1].OptionName, "Oat");
  EXPECT_EQ(line.Modifiers[2].GroupName, "Size");
}

TEST(KeyedInFlight, OneRequestPerKey) {
  // A key can be taken once and stays taken until it is released. Other keys are not affected, so
  // b is free while a is held.
  keyedInFlight k;
  EXPECT_TRUE(k.acquire("a"));
  EXPECT_FALSE(k.acquire("a"));
  EXPECT_TRUE(k.acquire("b"));
  k.release("a");
  EXPECT_TRUE(k.acquire("a"));
}

TEST(NumberFields, DigitsOfTheScreen) {
  // The quantity of a scan is read in Arabic and Persian digits, with the Arabic decimal mark as
  // the point. An empty text gives 1, which is what makes a scan without a quantity add one.
  EXPECT_EQ(askedScanQty("\u0663"), 3);        // Arabic three
  EXPECT_EQ(askedScanQty("\u06F2\u066B\u06F5"), 2.5);  // Persian 2.5
  EXPECT_EQ(askedScanQty(""), 1);
  EXPECT_EQ(parseInt("\u0661\u0662"), 12);
  // A text that is no quantity gives the key of a message instead of a number, so the route can
  // tell the cashier in the page's language.
  EXPECT_EQ(askedScanQty("inf"), std::unexpected(std::string_view("qty_invalid")));
  EXPECT_EQ(askedScanQty("-2"), std::unexpected(std::string_view("qty_invalid")));
  // The whole text has to be a number. The 12 in front of the letter is not taken on its own.
  EXPECT_FALSE(parseInt("12x"));
  // Writes a quantity without needless decimals, so 3 does not come out as 3.0.
  EXPECT_EQ(plainQty(2.5), "2.5");
  EXPECT_EQ(plainQty(3), "3");
}

}  // namespace
}  // namespace cv::pages::salescreen

namespace cv::pages::testing {
namespace {

// The identify plug-in's pick: the SKU is scanned as an item, and the photo
// the job left waiting becomes a reference picture of that item, but only
// for a SKU the job itself suggested and only for JPEG and PNG photos.
TEST_F(POSAPITest, AnIdentifyPickScansTheItemAndLearnsOnlyFromTheJobsOwnSuggestions) {
  // Set before the first pick, so that what the routes store under the data directory lands in the
  // test's own folder.
  paths::SetDataDir(fx_->dir());
  // Writes the bytes to a file and returns its path. The stream is a temporary and is closed at
  // the end of its statement, so the file is complete before its path is used.
  auto photo = [&](const std::string& name, const std::string& bytes) {
    std::string p = (std::filesystem::path(fx_->dir()) / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  // Sends one pick of two pieces and then waits for the background work to finish. The picture is
  // learnt after the answer has gone out, so without the wait the checks on files and audit rows
  // would depend on timing.
  auto pick = [&](const std::string& job, const std::string& sku) {
    auto res = Post("/api/pos/identify/plugin/pick", cashier_token_, {{"_job", job}, {"sku", sku}, {"qty", "2"}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    return res;
  };
  auto& slots = pluginjobs::IdentifySlots();
  // The two jobs have ids of their own, so the slot of the second photo is never mixed up with
  // that of the first.
  const std::string job(32, 'a'), webp_job(32, 'b');
  const std::string png = photo("p.png", JPEG(8, 8));
  // The slot ties the photo to its job and lists coffee as the only suggestion. The five minutes
  // are far longer than the test needs, so the slot does not run out while it is in use.
  slots.put("owner-a", "acme", job, png, "image/jpeg", {"COF"}, std::chrono::minutes(5));

  // A SKU the job never suggested still scans, and learns nothing.
  pick(job, "MILK");
  EXPECT_EQ(Qty("MILK"), 2);
  EXPECT_TRUE(std::filesystem::exists(png)) << "the photo waits for a pick of its own suggestions";
  EXPECT_EQ(AuditRows("ai_identify_confirmed").size(), 0u);

  // The SKU is sent with spaces around it and must still match the suggestion, both for the scan
  // and for the learning.
  pick(job, " COF ");
  EXPECT_EQ(Qty("COF"), 2);
  EXPECT_FALSE(std::filesystem::exists(png));
  EXPECT_TRUE(itemimages::LatestAIRef(itemimages::AIRefDir("item-cof"))) << "stored as a reference picture";
  auto rows = AuditRows("ai_identify_confirmed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, cashier_);
  EXPECT_EQ(rows[0].EntityID, "item-cof");
  // The slot was used up by the pick before, so this one writes no second audit row although it
  // names the same job and SKU.
  pick(job, "COF");
  EXPECT_EQ(AuditRows("ai_identify_confirmed").size(), 1u) << "a slot is learnt from once";

  // A WebP photo is never stored; its file goes all the same.
  const std::string webp = photo("p.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(32, 'x'));
  slots.put("owner-b", "acme", webp_job, webp, "image/webp", {"MILK"}, std::chrono::minutes(5));
  pick(webp_job, "MILK");
  EXPECT_FALSE(std::filesystem::exists(webp));
  EXPECT_EQ(AuditRows("ai_identify_confirmed").size(), 1u);

  // JSON and oversized forms are refused before the basket changes.
  const double milk = Qty("MILK");
  auto json = client_.Do("POST", URL("/api/pos/identify/plugin/pick"), R"({"sku":"MILK"})",
                         {Cookie(cashier_token_), "Content-Type: application/json"});
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.body, "Bad Request\n");
  // The form is valid apart from its size: the extra field of 5000 characters takes it over what
  // the route accepts, so the pick is refused although its SKU is good.
  auto big = Post("/api/pos/identify/plugin/pick", cashier_token_, {{"sku", "MILK"}, {"pad", std::string(5000, 'x')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Qty("MILK"), milk);
}

}  // namespace
}  // namespace cv::pages::testing
