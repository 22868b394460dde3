/*
 * Drives the catalogue screens over HTTP: a fixture registers the page and write routes on a
 * served router, the tests post forms as a manager, and the results are read back from the
 * answer's markup and from the database. Helpers turn that markup into plain lists, of fragment
 * labels, card ids or the next page's address, so that a test can compare order as well as
 * content. Several tests run a table of cases against one database, so an earlier row's item is
 * still there for the later ones. The final test calls the gap filter's parser directly, without a
 * server.
 */
#include "internal/pages/catalogscreens/catalog_page.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "internal/catalog/catalog_repo.h"
#include "internal/pages/items_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

// Adds the settings store and the two sets of routes to the shared page fixture. The items page is
// registered as well because its panel lists the same cards, which the paging test walks through
// both addresses.
class CatalogPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the store below is opened on its database. The
    // settings go into deps_ before it is handed to the registrations, and serving starts once the
    // routes are in place.
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerCatalog(router_, deps_, plugins_, sale_services_);
    registerItemsPage(router_, deps_);
    Serve();
  }
  // An empty token stands for the manager's, so a test names a token just when it wants another
  // user, such as the cashier.
  http::testing::CurlResult Post(const std::string& path, Fields f, const std::string& token = {}) {
    return PostForm(path, token.empty() ? manager_token_ : token, f);
  }
  // The active or retired item of that name.
  std::optional<catalogtypes::ItemInput> Named(std::string_view name) {
    // The query does not look at the active flag, so retired items are found too. A missing row, a
    // failed query and a failed load all come back as nullopt; a test that expects an item
    // therefore fails on any of them.
    auto id = fx_->db().QueryRow(ctx_, "SELECT id FROM items WHERE name = ?", name).Get<std::string>();
    if (!id) return std::nullopt;
    auto item = catalog::CatalogRepo().GetItem(ctx_, fx_->db(), *id);
    return item ? *item : std::nullopt;
  }
  // A query that fails or finds no row gives -1, a value none of the tests expects. A count of 0
  // can thus be told from a query that did not run.
  int64_t Int(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // The refusals end their text with a newline and the tests compare whole bodies, so it is added
  // here.
  std::string Text(std::string_view key) { return l10n::T("en", key).str() + "\n"; }
};

// The fragments of an answer, as the markers the page's htmx acts on.
std::vector<std::string> Fragments(const std::string& body, const std::string& id) {
  // Pairs each label with its offset in the body, so that sorting the pairs puts the labels in the
  // order the fragments were written, whatever the order of the searches below.
  std::vector<std::pair<size_t, std::string>> found;
  auto find = [&](const std::string& needle, std::string label) {
    // Looks for the first match only: a fragment written twice is still listed once.
    if (auto at = body.find(needle); at != std::string::npos) found.emplace_back(at, std::move(label));
  };
  // An inserted card sits inside a wrapper that appends to the grid, so the marker runs from the
  // wrapper's attribute into the button's id. An updated card carries the swap attribute on
  // itself, right after its id, which keeps the two markers from matching the same card.
  find("hx-swap-oob=\"beforeend:#catalog-tbody\"><button type=\"button\" class=\"catalog-card\" id=\"catalog-row-" + id,
       "insert");
  find("id=\"catalog-row-" + id + "\" hx-swap-oob=\"true\"", "update");
  find("<div id=\"catalog-row-" + id + "\" hx-swap-oob=\"delete\">", "delete");
  // The empty-state card has its own pair of markers and no item id: one for its removal, one for
  // its being appended again.
  find("<div id=\"catalog-empty-row\" hx-swap-oob=\"delete\">", "empty-delete");
  find("beforeend:#catalog-tbody\"><div class=\"catalog-card catalog-empty\"", "empty-append");
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [at, label] : found) out.push_back(label);
  return out;
}

// Posts one create form per row and checks both the answer and the stored item. A category and an
// item with the SKU "TAKEN" are made beforehand, for the rows that need an existing id or a clash.
TEST_F(CatalogPageTest, EditorFormRulesDecideWhatIsStored) {
  auto cat = catalog::CatalogRepo().CreateCategory(ctx_, fx_->db(), "Drinks");
  ASSERT_TRUE(cat);
  ASSERT_TRUE(catalog::CatalogRepo().CreateItem(ctx_, fx_->db(), {.SKU = "TAKEN", .Name = "Old", .IsActive = true}));
  // A text starting with "!" is a message key to be looked up in English; any other text is the
  // literal answer. The check is run for rows expecting 200 and must be set there, as calling an
  // empty std::function throws.
  struct Case {
    std::string name;
    Fields form;
    int status;
    std::string text;  // the answer's text on a refusal
    std::function<void(const catalogtypes::ItemInput&)> check = {};
  } cases[] = {
      {"Voucher",
       {{"itemType", "gift_voucher"}, {"price", ""}, {"isWeighed", "1"}, {"netQuantityValue", "500"},
        {"netQuantityUnit", "g"}, {"ageRestricted", "on"}},
       200, "",
       [](const auto& it) {
         // A voucher accepts an empty price and stores 0. The weighed, net quantity and age fields
         // are sent on purpose, to show that the item type overrides them instead of the form
         // being refused.
         EXPECT_EQ(it.BasePrice, 0);
         EXPECT_FALSE(it.IsWeighed);
         EXPECT_TRUE(it.StockUntracked);
         EXPECT_FALSE(it.AgeRestricted);
         EXPECT_FALSE(it.NetQuantityValue);
         EXPECT_EQ(it.ItemType, "gift_voucher");
       }},
      {"Juice",
       {{"price", "240"}, {"categoryId", *cat}, {"netQuantityValue", ""}, {"netQuantityUnit", "kg"},
        {"isWeighed", "ON"}, {"color", "#0f766e"}},
       200, "",
       [&](const auto& it) {
         // Prices are whole numbers of the minor unit, so 240 is £2.40; the "Decimal" row below
         // shows "2.40" refused.
         EXPECT_EQ(it.BasePrice, 240);
         EXPECT_EQ(it.CategoryID, *cat);
         // The unit sent is "kg", which the "Kilo" row shows refused when a value comes with it.
         // Saving here proves that the unit is not judged once the value is empty.
         EXPECT_FALSE(it.NetQuantityValue) << "an empty value ignores the unit";
         EXPECT_TRUE(it.IsWeighed);
         EXPECT_TRUE(it.IsActive) << "no isActive field creates an active item";
         EXPECT_FALSE(it.SKU.empty()) << "an empty SKU is generated";
         EXPECT_EQ(it.Unit, "each");
       }},
      {"Milk", {{"price", "99"}, {"netQuantityValue", "500"}, {"netQuantityUnit", "ml"}}, 200, "",
       [](const auto& it) {
         EXPECT_EQ(it.NetQuantityValue, 500);
         EXPECT_EQ(it.NetQuantityUnit, "ml");
       }},
      {"Draft", {{"price", "1"}, {"isActive", "0"}}, 200, "", [](const auto& it) { EXPECT_FALSE(it.IsActive); }},
      // A caller that writes the flag as a word means what it says; the
      // dialog's hidden "0" before a ticked box still reads as active.
      {"Word", {{"price", "1"}, {"isActive", "true"}}, 200, "", [](const auto& it) { EXPECT_TRUE(it.IsActive); }},
      {"Ticked", {{"price", "1"}, {"isActive", "0"}, {"isActive", "on"}}, 200, "",
       [](const auto& it) { EXPECT_TRUE(it.IsActive); }},
      {"Off", {{"price", "1"}, {"isActive", "false"}}, 200, "", [](const auto& it) { EXPECT_FALSE(it.IsActive); }},
      {"Odd", {{"price", "1"}, {"isActive", "maybe"}}, 400, "isActive must be true or false"},

      {"Coded", {{"price", "1"}, {"isActive", "true"}, {"barcode", "5012345678900"}}, 200, "",
       [](const auto& it) { EXPECT_TRUE(it.IsActive); }},
      {"Zero", {{"price", "1"}, {"netQuantityValue", "0"}, {"netQuantityUnit", "g"}}, 400, "invalid net quantity"},
      {"BigG", {{"price", "1"}, {"netQuantityValue", "500"}, {"netQuantityUnit", "G"}}, 400, "invalid net quantity"},
      {"Kilo", {{"price", "1"}, {"netQuantityValue", "500"}, {"netQuantityUnit", "kg"}}, 400, "invalid net quantity"},
      {"NoUnit", {{"price", "1"}, {"netQuantityValue", "500"}}, 400, "invalid net quantity"},
      {"Caps", {{"price", "1"}, {"itemType", "Standard"}}, 400, "invalid item type"},
      {"", {{"price", "1"}}, 400, "name and price required"},
      {"NoPrice", {}, 400, "name and price required"},
      {"Decimal", {{"price", "2.40"}}, 400, "invalid price"},
      {"Huge", {{"price", "99999999999999999999"}}, 400, "invalid price"},
      {"Lost", {{"price", "1"}, {"categoryId", "nope"}}, 400, "invalid categories id"},
      {"Loud", {{"price", "1"}, {"color", "#0F766E"}}, 400, "invalid color"},
      {"Two\nlines", {{"price", "1"}}, 400, "!common.error.name_invalid_characters"},
      {"Dup", {{"price", "1"}, {"sku", "TAKEN"}}, 400, "!catalog.error.sku_exists"},
  };
  // The rows share one database and are looked up by name, so each row needs a name of its own: a
  // reused one could find an earlier row's item.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The form is copied before the name is added, which leaves the table's row unchanged. The row
    // with the empty name sends an empty name field, not a missing one.
    Fields f = tc.form;
    f.emplace_back("name", tc.name);
    auto res = Post("/api/catalog/item", f);
    EXPECT_EQ(res.status, tc.status) << res.body;
    auto stored = Named(tc.name);
    if (tc.status != 200) {
      // For example "!catalog.error.sku_exists" loses its "!" and is looked up, while "invalid
      // price" just gains the newline.
      std::string want = tc.text.starts_with("!") ? Text(tc.text.substr(1)) : tc.text + "\n";
      EXPECT_EQ(res.body, want);
      EXPECT_FALSE(stored) << "nothing is written";
      continue;
    }
    // Stops the whole test if the item is missing, because the check on the next line dereferences
    // it.
    ASSERT_TRUE(stored);
    tc.check(*stored);
  }
}

// Follows the grid through a run of saves and checks which fragments each answer carries. They
// depend on the item's state before and after the save and on whether other active items remain.
TEST_F(CatalogPageTest, SavesAnswerTheCardFragmentsOfTheGrid) {
  auto create = [&](std::string name, Fields more = {}) {
    more.emplace_back("name", name);
    more.emplace_back("price", "100");
    return Post("/api/catalog/item", more);
  };
  // Only the active flag varies between updates; name and price are resent unchanged, so the
  // fragments differ because of the flag alone.
  auto update = [&](const std::string& id, std::string active) {
    return Post("/api/catalog/item/update", {{"id", id}, {"name", "Tea"}, {"price", "100"}, {"isActive", active}});
  };
  auto tea = create("Tea");
  ASSERT_EQ(tea.status, 200);
  std::string t = Named("Tea")->ID;
  // The grid was empty before this first item, so its answer both appends the card and removes the
  // empty-state card. The second item, below, only appends.
  EXPECT_EQ(Fragments(tea.body, t), (std::vector<std::string>{"insert", "empty-delete"})) << tea.body;
  auto cake = create("Cake");
  std::string c = Named("Cake")->ID;
  EXPECT_EQ(Fragments(cake.body, c), (std::vector<std::string>{"insert"}));

  // The steps build on each other and cannot be reordered. Cake stays active until the last one,
  // so retiring Tea brings no empty-state card and switching it back on removes none; taking Cake
  // off sale empties the grid and puts that card back.
  struct Step {
    std::string what;
    std::function<http::testing::CurlResult()> run;
    std::string id;
    std::vector<std::string> want;
  } steps[] = {
      {"edit an active item", [&] { return update(t, "1"); }, t, {"update"}},
      {"retire it through the editor", [&] { return update(t, "0"); }, t, {"delete"}},
      {"edit it while retired", [&] { return update(t, "0"); }, t, {}},
      {"switch it back on", [&] { return update(t, "1"); }, t, {"insert"}},
      {"take it off sale", [&] { return Post("/api/catalog/item/deactivate", {{"id", t}}); }, t, {"delete"}},
      {"take the last one off sale", [&] { return Post("/api/catalog/item/deactivate", {{"id", c}}); }, c,
       {"delete", "empty-append"}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto res = s.run();
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Fragments(res.body, s.id), s.want) << res.body;
    // An empty list could also mean markup the helper does not know, so the body itself must be
    // empty: a retired item has no card to update.
    if (s.want.empty()) {
      EXPECT_EQ(res.body, "");
    }
  }
}

// Covers saves refused in full and creates refused in part, where the item is kept although the
// answer is a 400 about its barcode.
TEST_F(CatalogPageTest, RefusedSavesWriteNoCard) {
  ASSERT_EQ(Post("/api/catalog/item", {{"name", "Tea"}, {"price", "100"}, {"barcode", "5012345678900"}}).status, 200);
  EXPECT_EQ(Int("SELECT is_primary FROM item_barcodes WHERE barcode = '5012345678900' AND item_id = '" + Named("Tea")->ID + "'"), 1)
      << "the create's barcode is the item's primary one";
  // The code is already held by Tea. The item and its barcode are judged apart: Coffee is stored,
  // gets no barcode row, and the answer names the holder so that the operator can find it.
  auto dup = Post("/api/catalog/item", {{"name", "Coffee"}, {"price", "100"}, {"barcode", "5012345678900"}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_TRUE(dup.body.starts_with("The item was created without its barcode. ")) << dup.body;
  EXPECT_NE(dup.body.find("Tea"), std::string::npos) << "names the item holding the code: " << dup.body;
  ASSERT_TRUE(Named("Coffee")) << "the item stays";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes WHERE item_id = '" + Named("Coffee")->ID + "'"), 0);
  // An item made inactive takes no barcode: the answer says so and how.
  auto draft = Post("/api/catalog/item", {{"name", "Cocoa"}, {"price", "100"}, {"isActive", "false"},
                                          {"barcode", "4006381333931"}});
  // No other item holds this barcode, so the refusal comes from the inactive flag and not from a
  // clash.
  EXPECT_EQ(draft.status, 400);
  EXPECT_EQ(draft.body, Text("catalog.error.item_created_inactive_barcode"));
  ASSERT_TRUE(Named("Cocoa")) << "the item stays";
  EXPECT_FALSE(Named("Cocoa")->IsActive);

  // An update with an unknown id is refused and does not fall back to creating the item.
  auto ghost = Post("/api/catalog/item/update", {{"id", "no-such-item"}, {"name", "X"}, {"price", "1"}});
  EXPECT_EQ(ghost.status, 400);
  EXPECT_EQ(ghost.body, Text("catalog.error.invalid_request"));
  EXPECT_FALSE(Named("X"));

  // A blank id counts as missing and gets the fixed text, while an id that is given but unknown
  // gets the translated message.
  EXPECT_EQ(Post("/api/catalog/item/deactivate", {{"id", " "}}).body, "id required\n");
  auto gone = Post("/api/catalog/item/deactivate", {{"id", "no-such-item"}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, Text("catalog.error.invalid_request"));
}

// The card of an item sold by weight reads its price per kilogram, in the
// list and in the answer that adds it.
TEST_F(CatalogPageTest, AWeighedItemsCardReadsItsPricePerKilogram) {
  auto added = Post("/api/catalog/item", {{"name", "Apples"}, {"price", "240"}, {"isWeighed", "1"}});
  ASSERT_EQ(added.status, 200) << added.body;
  // The "<" at the end pins the close of the price text: 240 on a weighed item must read exactly
  // "£2.40/kg". The same ending on the counted item further down rules out a trailing "/kg".
  EXPECT_NE(added.body.find("data-testid=\"catalog-card-price\">£2.40/kg<"), std::string::npos) << added.body;
  ASSERT_EQ(Post("/api/catalog/item", {{"name", "Pears"}, {"price", "300"}}).status, 200);
  auto page = Get("/catalog", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("£2.40/kg"), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"catalog-card-price\">£3.00<"), std::string::npos) << "a counted item: its price alone";
}

TEST_F(CatalogPageTest, APriceChangeIsRecordedInThePriceHistory) {
  ASSERT_EQ(Post("/api/catalog/item", {{"name", "Tea"}, {"price", "240"}}).status, 200);
  std::string id = Named("Tea")->ID;
  auto res = Post("/api/catalog/item/update", {{"id", id}, {"name", "Tea"}, {"price", "260"}, {"sku", ""}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("catalog-card-price"), std::string::npos);
  // The row without an end is the price in force. After the change from 240 to 260 it must hold
  // 260; with no open row at all the helper gives -1 and the check fails.
  EXPECT_EQ(Int("SELECT price FROM price_history WHERE item_id = '" + id + "' AND ends_at IS NULL"), 260);
  EXPECT_FALSE(Named("Tea")->SKU.empty()) << "an empty SKU keeps the stored one";
}

TEST_F(CatalogPageTest, GuardsOfTheFamily) {
  // Sent with the manager's cookie, so the 405 is about the method and not about a missing
  // sign-in.
  auto get = client_.Do("GET", URL("/api/catalog/item"), {}, {Cookie(manager_token_)});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST") << "registered under the pattern its write-through row names";

  auto cashier = Post("/api/catalog/item", {{"name", "Tea"}, {"price", "1"}}, cashier_token_);
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, Text("common.error.manager_or_admin_required"));
  auto page = Get("/catalog", cashier_token_);
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("<html"), std::string::npos) << "the page form is the error page";

  // The manager's token is valid here, so the 403 comes from the two headers that mark the post as
  // coming from another site.
  auto cross = PostForm("/api/catalog/item", manager_token_, {{"name", "Tea"}, {"price", "1"}},
                        {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross.status, 403);
  // The cashier's refused post used the same name, so this also shows that it wrote nothing.
  EXPECT_FALSE(Named("Tea")) << "a cross-site post writes nothing";
}

TEST_F(CatalogPageTest, PageListsTheCardsWithTheGapFilter) {
  catalog::CatalogRepo repo;
  auto drinks = repo.CreateCategory(ctx_, fx_->db(), "Drinks");
  auto hot = repo.EnsureCategoryUnder(ctx_, fx_->db(), "Hot", *drinks);
  ASSERT_TRUE(drinks && hot);
  // Retires the parent but not the child, so that Hot has no active parent to be listed under.
  ASSERT_TRUE(repo.SetCategoryActive(ctx_, fx_->db(), *drinks, false));
  // The two items have different gaps. Tea has a barcode and a price but no category; Scone has a
  // category but no barcode, and its price is 0.
  ASSERT_EQ(Post("/api/catalog/item", {{"name", "Tea"}, {"price", "240"}, {"barcode", "5012345678900"}}).status, 200);
  ASSERT_EQ(Post("/api/catalog/item", {{"name", "Scone"}, {"price", "0"}, {"categoryId", *hot}}).status, 200);
  std::string tea = Named("Tea")->ID, scone = Named("Scone")->ID;

  auto all = Get("/catalog", manager_token_);
  ASSERT_EQ(all.status, 200);
  EXPECT_NE(all.body.find("id=\"catalog-row-" + tea + "\""), std::string::npos);
  EXPECT_NE(all.body.find("data-catalog-chip=\"" + *hot + "\""), std::string::npos)
      << "a category under a retired parent is a top-level chip";
  EXPECT_EQ(all.body.find("catalog-empty-row"), std::string::npos);
  EXPECT_NE(all.body.find("href=\"/catalog/tax-codes\""), std::string::npos) << "the tax codes are a tap away";

  // Bits combine as "lacks any of these": 9 is 1 + 8, and it lists Tea for its missing category
  // and Scone for its missing barcode. Values outside 1 to 15 leave the list unfiltered and show
  // no notice.
  struct Case {
    std::string missing;
    bool tea, scone;
    std::string notice;
  } cases[] = {
      {"abc", true, true, ""},
      {"0", true, true, ""},
      {"16", true, true, ""},
      {"1", false, true, "catalog.missing.barcode"},
      {"8", true, false, "catalog.missing.category"},
      {"9", true, true, "catalog.missing.several"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.missing);
    auto res = Get("/catalog?missing=" + tc.missing, manager_token_);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body.find("id=\"catalog-row-" + tea + "\"") != std::string::npos, tc.tea);
    EXPECT_EQ(res.body.find("id=\"catalog-row-" + scone + "\"") != std::string::npos, tc.scone);
    EXPECT_EQ(res.body.find("catalog-missing-filter") != std::string::npos, !tc.notice.empty());
    if (!tc.notice.empty()) {
      EXPECT_NE(res.body.find(l10n::T("en", tc.notice).str()), std::string::npos);
    }
  }
}

// The ids of the cards an answer holds, in its order.
std::vector<std::string> CardIDs(const std::string& body) {
  std::vector<std::string> out;
  // The closing quote right after "catalog-card" leaves out the empty-state card, whose class list
  // goes on with "catalog-empty".
  const std::string mark = "class=\"catalog-card\" id=\"catalog-row-";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    size_t from = at + mark.size();
    out.push_back(body.substr(from, body.find('"', from) - from));
  }
  return out;
}

// The address the list's load-more control asks, "" without one.
std::string MoreURL(const std::string& body) {
  const std::string mark = "id=\"catalog-more\" class=\"btn list-more\" hx-get=\"";
  size_t at = body.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  std::string url = body.substr(at, body.find('"', at) - at);
  // The address is read from an HTML attribute, where "&" is written as "&amp;". It is turned back
  // before the request, so "a=1&amp;b=2" becomes "a=1&b=2"; otherwise the later parameters would
  // arrive under wrong names.
  for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
  return url;
}

// A catalogue of hundreds of items draws its first page of cards and a
// control asking for the next: followed to the end, the pages hold every
// active item once, in name order; the search and the category chip ask the
// till, which looks through every item, pages of its answer too.
TEST_F(CatalogPageTest, ABigCatalogueIsListedAPageAtATime) {
  catalog::CatalogRepo repo;
  auto drinks = repo.CreateCategory(ctx_, fx_->db(), "Drinks");
  auto hot = repo.EnsureCategoryUnder(ctx_, fx_->db(), "Hot", *drinks);
  ASSERT_TRUE(drinks && hot);
  std::vector<std::pair<std::string, std::string>> named;  // name, id of the active items
  // 37 and 200 share no factor, so (i * 37) % 200 gives each number from 0 to 199 once: i = 1
  // makes "Item 037", i = 6 makes "Item 022". 66 of the 200 are retired, leaving 134 active.
  for (int i = 0; i < 200; ++i) {
    // Names out of id order; every tenth under Hot, one in three retired.
    catalogtypes::ItemInput it{.Name = fmt::format("Item {:03}", (i * 37) % 200), .BasePrice = 100, .IsActive = i % 3 != 2};
    if (i % 10 == 0) it.CategoryID = *hot;
    auto id = repo.CreateItem(ctx_, fx_->db(), it);
    ASSERT_TRUE(id) << id.error();
    if (it.IsActive) named.emplace_back(it.Name, *id);
  }
  ASSERT_TRUE(repo.CreateItem(ctx_, fx_->db(), {.SKU = "ZZ-9", .Name = "Zebra mug", .BasePrice = 500, .IsActive = true}));
  named.emplace_back("Zebra mug", Named("Zebra mug")->ID);
  // The numbers are padded to three digits, so text order is number order, and "Zebra mug" comes
  // after them all. With it the list holds 135 cards, at least nine pages of 16.
  std::sort(named.begin(), named.end());
  std::vector<std::string> want;
  for (auto& [name, id] : named) want.push_back(id);

  // Every page of a list, from its first answer on.
  auto walk = [&](const std::string& first, bool page) {
    auto res = Get(first, manager_token_);
    EXPECT_EQ(res.status, 200) << first;
    std::vector<std::string> ids = CardIDs(res.body);
    EXPECT_LE(ids.size(), 16u) << first << ": a page, not the whole list";
    if (page) {
      EXPECT_EQ(res.body.find("data-testid=\"icon-choice\""), std::string::npos) << "the icon picker's tiles come when it opens";
    }
    // Follows the control from answer to answer until one has none. An empty page ends the walk at
    // once, so a control that kept leading to empty pages could not loop forever.
    for (std::string url = MoreURL(res.body); !url.empty();) {
      auto next = Get(url, manager_token_);
      EXPECT_EQ(next.status, 200) << url;
      EXPECT_NE(next.body.find("hx-swap-oob=\"beforeend:#catalog-tbody\""), std::string::npos) << "appended to the cards";
      auto more = CardIDs(next.body);
      EXPECT_FALSE(more.empty()) << url;
      EXPECT_LE(more.size(), 16u) << url;
      if (more.empty()) break;
      ids.insert(ids.end(), more.begin(), more.end());
      url = MoreURL(next.body);
    }
    return ids;
  };
  EXPECT_EQ(walk("/catalog", true), want) << "the page and its later pages";
  EXPECT_EQ(walk("/items", true), want) << "the items page's panel";

  std::vector<std::string> ones, hots;
  for (auto& [name, id] : named) {
    // Matches the names from 100 to 199. They are taken from the sorted list, so they are already
    // in the order the answer must have.
    if (name.starts_with("Item 1")) ones.push_back(id);
  }
  for (int i = 0; i < 200; i += 10) {
    // Repeats the formulas used when the items were made: i = 10 is active and named "Item 170", i
    // = 20 is retired. 14 items remain.
    if (i % 3 != 2) hots.push_back(Named(fmt::format("Item {:03}", (i * 37) % 200))->ID);
  }
  // They were collected in creation order, 000, 170, 110 and so on, so they are put in the order
  // of the full list before comparing.
  std::sort(hots.begin(), hots.end(), [&](const std::string& a, const std::string& b) {
    return std::find(want.begin(), want.end(), a) < std::find(want.begin(), want.end(), b);
  });
  ASSERT_GT(ones.size(), 16u) << "a search whose answer takes more than a page";
  EXPECT_EQ(walk("/ui/catalog/cards?q=iTEM+1", false), ones);
  EXPECT_EQ(walk("/ui/catalog/cards?q=zEbRa", false), (std::vector<std::string>{Named("Zebra mug")->ID}))
      << "the last item by name, far beyond the first page, case aside";
  EXPECT_EQ(walk("/ui/catalog/cards?q=zz-9", false), (std::vector<std::string>{Named("Zebra mug")->ID})) << "by SKU";
  EXPECT_EQ(walk("/ui/catalog/cards?category=" + *drinks, false), hots) << "a chip holds its subcategories' items";
  // The search and the category apply together: Zebra mug matches the text but has no category, so
  // nothing is left.
  EXPECT_EQ(walk("/ui/catalog/cards?category=" + *drinks + "&q=zebra", false), std::vector<std::string>{});

  auto none = Get("/ui/catalog/cards?q=nothing+like+it", manager_token_);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body.find("catalog-empty-row"), std::string::npos) << "a search that finds nothing says so, not 'no items yet'";
  EXPECT_NE(none.body.find("id=\"catalog-no-matches\" data-testid"), std::string::npos) << none.body;

  struct Bad {
    std::string url, key;
  } bad[] = {
      {"/ui/catalog/cards?offset=-1", "common.error.list_offset"},
      {"/ui/catalog/cards?offset=x", "common.error.list_offset"},
      {"/ui/catalog/cards?offset=", "common.error.list_offset"},
      {"/ui/catalog/cards?offset=1e3", "common.error.list_offset"},
      {"/ui/catalog/cards?offset=99999999999999999999", "common.error.list_offset"},
      {"/ui/catalog/cards?q=" + std::string(201, 'a'), "common.error.search_too_long"},
  };
  // An offset must be a plain whole number that fits: an empty one is refused too, not read as 0.
  // A search of 201 letters is refused instead of being cut short.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    auto res = Get(b.url, manager_token_);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Text(b.key));
  }
  EXPECT_EQ(Get("/ui/catalog/cards", cashier_token_).status, 403);

  // The first page is kept between renders: a change shows at once all the same.
  ASSERT_TRUE(repo.SetItemName(ctx_, fx_->db(), want.front(), "Aardvark bowl"));
  // Written through the repository and not through the page's routes, so the kept first page must
  // notice a change in the store itself. The new name sorts before every "Item", which keeps the
  // card on the first page.
  ASSERT_TRUE(repo.SetItemPrice(ctx_, fx_->db(), want.front(), 777));
  auto again = Get("/catalog", manager_token_);
  EXPECT_NE(again.body.find("data-name=\"Aardvark bowl\""), std::string::npos);
  EXPECT_NE(again.body.find("£7.77"), std::string::npos);
}

TEST_F(CatalogPageTest, NamesCannotBreakOutOfThePage) {
  ASSERT_TRUE(catalog::CatalogRepo().CreateCategory(ctx_, fx_->db(), "</script><script>alert(1)</script>"));
  ASSERT_EQ(Post("/api/catalog/item", {{"name", "<b>Tea</b>"}, {"price", "1"}}).status, 200);
  auto page = Get("/catalog", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>Tea</b>"), std::string::npos);
  EXPECT_NE(page.body.find("\\u003c/script>\\u003cscript>alert(1)"), std::string::npos) << "the category data stays inside its script element";
}

TEST(CatalogMissingMask, OnlyOneToFifteen) {
  // Spaces around the number are allowed, but the rest must be a number in full: " 15 " gives 15,
  // while "3x" gives 0 and not 3. 16 is the first value beyond the four bits.
  for (auto [text, want] : {std::pair{"1", 1}, {" 15 ", 15}, {"6", 6}, {"0", 0}, {"16", 0}, {"-1", 0}, {"x", 0}, {"", 0},
                            {"3x", 0}}) {
    EXPECT_EQ(missingMask(text), want) << text;
  }
}

}  // namespace
}  // namespace cv::pages::catalogscreens
