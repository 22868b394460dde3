/*
 * Drives the variants panel's routes over HTTP with a real repository behind them, checking both
 * the answer and what was stored. Each test starts with one item, Tea, and posts as a manager; a
 * cashier's token is used where a refusal is expected. Changes go in through the routes or
 * straight through the repositories, and the result is read back through the repositories, so an
 * answer that looks right without a write still fails. Refusals are compared as whole bodies,
 * trailing newline included, while panels are searched for short pieces of markup that therefore
 * have to stay as written.
 */
#include "internal/pages/catalogscreens/catalog_variants.h"

#include <gtest/gtest.h>

#include "internal/catalog/catalog_repo.h"
#include "internal/kitchen/station_repo.h"
#include "internal/pages/catalogscreens/kitchen_stations_test.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/runtime_state.h"
#include "internal/settings/store.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

// Holds the item the tests work on and short forms for requests as a manager. A fatal failure in
// SetUp keeps the test body from running, so tests may rely on tea_ being a stored item's id.
class VariantsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The settings store goes into deps_ before the routes are registered and served; the replica
    // case later writes its setting through this same store.
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerCatalog(router_, deps_, plugins_, sale_services_);
    Serve();
    // Tea starts with no category and no variants. The routing test gives it a category itself,
    // and the options test counts on the empty start.
    auto id = repo_.CreateItem(ctx_, fx_->db(), {.SKU = "TEA", .Name = "Tea", .BasePrice = 250, .IsActive = true});
    ASSERT_TRUE(id);
    tea_ = *id;
  }
  // Changes the currency in the running state, so one test can go from pounds to yen between two
  // requests without a new server.
  void Currency(const std::string& code) {
    deps_.UpdateState([&](RuntimeState& s) { s.Currency = code; });
  }
  http::testing::CurlResult Post(const std::string& path, Fields f) { return PostForm(path, manager_token_, f); }
  // The English text of a message key plus the newline that ends a plain error body, ready to
  // compare with a whole body.
  static std::string Msg(std::string_view key) { return std::string(l10n::T("en", key).str()) + "\n"; }
  // Retired variants are in this list too. A failed read gives an empty list, which shows up as a
  // missing variant and not as a database error.
  std::vector<catalog::VariantEditView> Variants() {
    return repo_.VariantsForItem(ctx_, fx_->db(), tea_).value_or(std::vector<catalog::VariantEditView>{});
  }
  catalog::CatalogRepo repo_;
  std::string tea_;
};

// Each row posts one typed value to one of the three item routes. Money follows the currency's
// decimals: "12,5" is 1250 pence in pounds but refused in yen, where there are no decimals. Days
// and levels are whole numbers with bounds of their own, 365 and 1000000, and an empty field
// stores 0.
TEST_F(VariantsTest, CostLeadTimeAndReorderLevelReadAsTyped) {
  // The refusal of the one reading of typed money, its range in the shop's money.
  const std::string kGBPCost = "Enter a cost from £0.00 to £1,000,000.00.";
  const std::string kJPYCost = "Enter a cost from ¥0 to ¥1,000,000.";
  struct Case {
    std::string currency, route, field, typed;
    int status;
    std::string refusal;  // the plain text of a 400
    // In minor units for money, so £1,000,000 is 100000000 while ¥1,000,000 is 1000000. Read only
    // for rows that expect 200.
    int64_t stored = 0;
  } cases[] = {
      {"GBP", "item-cost", "cost", "12,5", 200, "", 1250},
      {"GBP", "item-cost", "cost", "١٢٫٥", 200, "", 1250},  // typed in Arabic digits
      {"GBP", "item-cost", "cost", "12.345", 400, kGBPCost},
      {"GBP", "item-cost", "cost", "1000000", 200, "", 100000000},
      {"GBP", "item-cost", "cost", "1000000.01", 400, kGBPCost},
      // Past the one bound on amounts and past 64 bits: money's refusal, never a wrapped number.
      {"GBP", "item-cost", "cost", "1000000000.01", 400, kGBPCost},
      {"GBP", "item-cost", "cost", "92233720368547758.08", 400, kGBPCost},
      {"GBP", "item-cost", "cost", "-3", 400, kGBPCost},
      {"GBP", "item-cost", "cost", "1.000,50", 400, kGBPCost},
      {"GBP", "item-cost", "cost", "12.", 400, kGBPCost},
      {"GBP", "item-cost", "cost", "", 200, "", 0},
      {"JPY", "item-cost", "cost", "1250", 200, "", 1250},
      {"JPY", "item-cost", "cost", "12,5", 400, kJPYCost},
      {"JPY", "item-cost", "cost", "1000000", 200, "", 1000000},
      {"JPY", "item-cost", "cost", "1000001", 400, kJPYCost},
      {"JPY", "item-cost", "cost", "100000000001", 400, kJPYCost},
      {"GBP", "item-lead-time", "leadTimeDays", "365", 200, "", 365},
      {"GBP", "item-lead-time", "leadTimeDays", "366", 400, "invalid lead time"},
      {"GBP", "item-lead-time", "leadTimeDays", "-1", 400, "invalid lead time"},
      {"GBP", "item-lead-time", "leadTimeDays", "2.5", 400, "invalid lead time"},
      {"GBP", "item-lead-time", "leadTimeDays", "", 200, "", 0},
      {"JPY", "item-reorder-level", "reorderLevel", "1000000", 200, "", 1000000},
      {"JPY", "item-reorder-level", "reorderLevel", "1000001", 400, "invalid reorder level"},
      {"GBP", "item-reorder-level", "reorderLevel", "99999999999", 400, "invalid reorder level"},
  };
  // Reads back the one value the route changes. A failed read gives -1, which no row expects as a
  // stored value, so it cannot pass for an accepted one.
  auto stored = [&](const std::string& route) -> int64_t {
    if (route == "item-cost") return repo_.ItemCostPrice(ctx_, fx_->db(), tea_).value_or(-1);
    if (route == "item-lead-time") return repo_.ItemLeadTimeDays(ctx_, fx_->db(), tea_).value_or(-1);
    return repo_.ItemReorderLevel(ctx_, fx_->db(), tea_).value_or(-1);
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.currency + " " + tc.route + " " + tc.typed);
    Currency(tc.currency);
    // The values are reset for every row to 777 and 7, which no row expects to store. A route that
    // answers 200 without writing is caught, and so is a refusal that writes 0.
    ASSERT_TRUE(repo_.SetItemCostPrice(ctx_, fx_->db(), tea_, 777));
    ASSERT_TRUE(repo_.SetItemLeadTimeDays(ctx_, fx_->db(), tea_, 7));
    ASSERT_TRUE(repo_.SetItemReorderLevel(ctx_, fx_->db(), tea_, 7));
    const int64_t before = stored(tc.route);
    auto res = Post("/api/catalog/" + tc.route, {{"panelItem", tea_}, {tc.field, tc.typed}});
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 200) {
      EXPECT_EQ(stored(tc.route), tc.stored);
      EXPECT_NE(res.body.find("id=\"catalog-variants\""), std::string::npos) << "the panel is answered";
    } else {
      EXPECT_EQ(res.body, tc.refusal + "\n");
      EXPECT_EQ(stored(tc.route), before) << "a refusal writes nothing";
    }
  }
  // An empty cost leaves the cost field empty; a cost shows with the currency's decimals.
  Currency("GBP");
  // A stored cost of 0 and no cost are shown alike, as an empty field, matching the way an empty
  // field is read as 0 above.
  ASSERT_TRUE(repo_.SetItemCostPrice(ctx_, fx_->db(), tea_, 0));
  auto empty = Get("/api/catalog/item-variants?item_id=" + tea_, manager_token_);
  EXPECT_NE(empty.body.find("name=\"cost\" value=\"\""), std::string::npos);
  ASSERT_TRUE(repo_.SetItemCostPrice(ctx_, fx_->db(), tea_, 1250));
  EXPECT_NE(Get("/api/catalog/item-variants?item_id=" + tea_, manager_token_).body.find("name=\"cost\" value=\"12.50\""),
            std::string::npos);
  // The stored 1250 is not converted when the currency changes: it reads 12.50 in pounds and 1250
  // in yen.
  Currency("JPY");
  EXPECT_NE(Get("/api/catalog/item-variants?item_id=" + tea_, manager_token_).body.find("name=\"cost\" value=\"1250\""),
            std::string::npos);
}

// An unknown item is a 404 and a missing panelItem a 400, on all three routes. The lead time and
// reorder routes get no field of their own here, yet the answer is still about the item.
TEST_F(VariantsTest, ItemWritesNameAnExistingItem) {
  for (std::string route : {"item-cost", "item-lead-time", "item-reorder-level"}) {
    SCOPED_TRACE(route);
    auto unknown = Post("/api/catalog/" + route, {{"panelItem", "nope"}, {"cost", "1"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, Msg("catalog.error.item_not_found"));
    auto none = Post("/api/catalog/" + route, {{"cost", "1"}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "item required\n");
    // The path exists for POST only, hence 405 and not 404 for a manager's GET.
    EXPECT_EQ(client_.Do("GET", URL("/api/catalog/" + route), {}, {Cookie(manager_token_)}).status, 405);
    EXPECT_EQ(PostForm("/api/catalog/" + route, cashier_token_, {{"panelItem", tea_}}).status, 403);
  }
}

// Follows variants from creation through a rename to retirement. Unlike the item's cost, price and
// costPrice are posted as whole minor units: "200" is accepted, while "1.5", a negative number and
// an empty price are refused.
TEST_F(VariantsTest, VariantSaveAndRetire) {
  struct Case {
    std::string name;
    Fields form;
    int status;
    std::string body;  // the refusal
    // A form without isActive makes an active variant, "0" an inactive one, and "0" followed by
    // "1" an active one, so a posted "1" wins over the "0" before it.
    bool active = true;
  } cases[] = {
      {"Small", {{"price", "200"}}, 200, ""},
      {"Medium", {{"price", "250"}, {"isActive", "0"}}, 200, "", false},
      {"Large", {{"price", "300"}, {"isActive", "0"}, {"isActive", "1"}}, 200, "", true},
      {"Huge", {{"price", "-1"}}, 400, Msg("catalog.error.invalid_request")},
      {"Free", {{"price", ""}}, 400, Msg("catalog.error.invalid_request")},
      {"Cheap", {{"price", "1.5"}}, 400, Msg("catalog.error.invalid_request")},
      {"Costly", {{"price", "100"}, {"costPrice", "-2"}}, 400, Msg("catalog.error.invalid_request")},
      {"Two\nlines", {{"price", "100"}}, 400, Msg("common.error.name_invalid_characters")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fields f = tc.form;
    f.emplace_back("name", tc.name);
    f.emplace_back("itemId", tea_);
    f.emplace_back("panelItem", tea_);
    auto res = Post("/api/catalog/variant", f);
    EXPECT_EQ(res.status, tc.status) << res.body;
    auto all = Variants();
    // Names differ from row to row, so a match can only be the variant this row posted, and no
    // match after a refusal means nothing was stored.
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.Name == tc.name; });
    if (tc.status != 200) {
      EXPECT_EQ(res.body, tc.body);
      EXPECT_EQ(it, all.end()) << "nothing is written";
      continue;
    }
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->IsActive, tc.active);
    EXPECT_NE(res.body.find("data-testid=\"variants-saved\""), std::string::npos);
    // The attribute makes htmx swap the card in by its id, outside the element the request
    // targeted. That is how one answer refreshes both the panel and the item's card.
    EXPECT_NE(res.body.find("id=\"catalog-row-" + tea_ + "\" hx-swap-oob=\"true\""), std::string::npos)
        << "the item's card follows";
  }

  auto small = Variants();
  // The result is used without a check for end() because the loop's ASSERT_NE ends the test when
  // Small was not stored.
  auto id = std::find_if(small.begin(), small.end(), [](const auto& v) { return v.Name == "Small"; })->ID;
  // A posted id turns the save into an update of that variant. No panelItem is sent, and the save
  // is still accepted.
  auto renamed = Post("/api/catalog/variant", {{"id", id}, {"itemId", tea_}, {"name", "Petite"}, {"price", "210"},
                                               {"costPrice", "90"}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // An id that matches no variant is refused with 400, not the 404 an unknown item gets on the
  // item routes.
  auto unknown = Post("/api/catalog/variant", {{"id", "nope"}, {"itemId", tea_}, {"name", "X"}, {"price", "1"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, Msg("catalog.error.invalid_request"));
  EXPECT_EQ(Post("/api/catalog/variant", {{"name", "X"}, {"price", "1"}}).body, "itemId required\n");

  auto retired = Post("/api/catalog/variant/deactivate", {{"id", id}, {"panelItem", tea_}});
  EXPECT_EQ(retired.status, 200);
  auto gone = Post("/api/catalog/variant/deactivate", {{"id", "nope"}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, Msg("catalog.error.invalid_request"));
  EXPECT_EQ(Post("/api/catalog/variant/deactivate", {}).body, "id required\n");
  // Retiring keeps the row: Petite is still listed with the price and cost from the rename, only
  // no longer active.
  auto after = Variants();
  auto petite = std::find_if(after.begin(), after.end(), [](const auto& v) { return v.Name == "Petite"; });
  ASSERT_NE(petite, after.end());
  EXPECT_FALSE(petite->IsActive);
  EXPECT_EQ(petite->PriceMinor, 210);
  EXPECT_EQ(petite->CostMinor, 90);
}

// Compares whole JSON bodies, so the key order, the order of the variants and the closing newline
// are all part of what is checked. No variants, only retired ones, and no item_id at all give the
// same empty list and never an error.
TEST_F(VariantsTest, OptionsListOnlyActiveVariants) {
  auto empty = Get("/api/catalog/variant-options?item_id=" + tea_, manager_token_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "{\"data\":[],\"error\":null}\n");
  auto a = repo_.CreateVariant(ctx_, fx_->db(), {.ItemID = tea_, .Name = "Mug", .Price = 1, .IsActive = true});
  auto b = repo_.CreateVariant(ctx_, fx_->db(), {.ItemID = tea_, .Name = "Pot", .Price = 1, .IsActive = true});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Get("/api/catalog/variant-options?item_id=" + tea_, manager_token_).body,
            "{\"data\":[{\"id\":\"" + *a + "\",\"name\":\"Mug\"},{\"id\":\"" + *b + "\",\"name\":\"Pot\"}],\"error\":null}\n");
  ASSERT_TRUE(repo_.DeactivateVariant(ctx_, fx_->db(), *a));
  ASSERT_TRUE(repo_.DeactivateVariant(ctx_, fx_->db(), *b));
  EXPECT_EQ(Get("/api/catalog/variant-options?item_id=" + tea_, manager_token_).body,
            "{\"data\":[],\"error\":null}\n");
  EXPECT_EQ(Get("/api/catalog/variant-options", manager_token_).body, "{\"data\":[],\"error\":null}\n");
}

// An unknown item gives the panel's hint with 200, not an error status. The rest covers routing on
// a till without stations, and then on one that follows another till.
TEST_F(VariantsTest, PanelAndKitchenRouting) {
  auto hint = Get("/api/catalog/item-variants?item_id=nope", manager_token_);
  EXPECT_EQ(hint.status, 200);
  EXPECT_NE(hint.body.find("variants-pick-hint"), std::string::npos);
  EXPECT_EQ(Get("/api/catalog/item-variants?item_id=" + tea_, cashier_token_).status, 403);

  // No kitchen stations on this till: any station is unknown, none clears the item's routes.
  auto named = Post("/api/catalog/item-station-routes", {{"itemId", tea_}, {"panelItem", tea_}, {"station_id", "grill"}});
  EXPECT_EQ(named.status, 400);
  // The body here is the message key itself, not its text, so Msg() is not used.
  EXPECT_EQ(named.body, "catalog.error.invalid_request\n");
  auto cleared = Post("/api/catalog/item-station-routes", {{"itemId", tea_}, {"panelItem", tea_}, {"station_id", " "}});
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body.find("variants-routing"), std::string::npos) << "no stations, no routing section";
  EXPECT_EQ(Post("/api/catalog/item-station-routes", {{"panelItem", tea_}}).body, "itemId required\n");

  // With a primary address set, this till is a replica and the routing change is turned away with
  // 409. The form is otherwise complete, so the setting alone causes the refusal.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  auto follower = Post("/api/catalog/item-station-routes", {{"itemId", tea_}});
  EXPECT_EQ(follower.status, 409);
  EXPECT_EQ(follower.body, Msg("catalog.error.replica_use_primary"));
}

// Tea first inherits its category's station, then gets a rule of its own, and finally loses it
// again.
TEST_F(VariantsTest, RoutingListsTheStationsAndSavesTheItemsOwnRule) {
  kitchen::StationRepo kitchen_repo;
  const auto [grill, bar] = MakeGrillAndBar(ctx_, fx_->db());
  auto drinks = repo_.CreateCategory(ctx_, fx_->db(), "Drinks");
  ASSERT_TRUE(drinks);
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE items SET category_id = ? WHERE id = ?", *drinks, tea_));
  // Only the category is routed, to Grill, so whatever the panel first says about Tea's stations
  // has to come from the category.
  ASSERT_TRUE(kitchen_repo.SetCategoryStationRoutes(ctx_, fx_->db(), *drinks, std::vector<std::string>{grill}));

  auto panel = Get("/api/catalog/item-variants?item_id=" + tea_, manager_token_);
  ASSERT_EQ(panel.status, 200);
  EXPECT_NE(panel.body.find("variants-routing"), std::string::npos);
  std::string inherited(l10n::T("en", "catalog.routing.inherited").str());
  // The 10 is the length of "{stations}", braces included.
  inherited.replace(inherited.find("{stations}"), 10, "Grill");
  EXPECT_NE(panel.body.find(inherited), std::string::npos) << "the category's stations by name";
  // Bar is inactive but still listed, with a mark, and can still be chosen, as the first step
  // below does.
  EXPECT_NE(panel.body.find("Bar <span class=\"muted\">(" + std::string(l10n::T("en", "kitchenstations.inactive").str())),
            std::string::npos);
  // Inherited stations are named in the text but not ticked; a tick stands for the item's own
  // rule.
  EXPECT_EQ(panel.body.find(" checked>"), std::string::npos) << "no rule of its own yet";

  auto routes = [&] {
    auto got = kitchen_repo.ItemStationRoutes(ctx_, fx_->db(), tea_);
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<std::string>{});
  };
  // The steps share one item and build on each other, so their order matters: both refusals expect
  // {bar} because the first step stored it. In that step the blank station_id next to bar is
  // dropped.
  struct Step {
    std::string name;
    Fields form;
    int status;
    std::vector<std::string> after;
  } steps[] = {
      {"its own station", {{"itemId", tea_}, {"panelItem", tea_}, {"station_id", bar}, {"station_id", " "}}, 200, {bar}},
      {"a station that does not exist", {{"itemId", tea_}, {"panelItem", tea_}, {"station_id", "ghost"}}, 400, {bar}},
      {"an item that does not exist", {{"itemId", "nope"}, {"panelItem", tea_}, {"station_id", grill}}, 400, {bar}},
      {"none clears the rule", {{"itemId", tea_}, {"panelItem", tea_}}, 200, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto res = Post("/api/catalog/item-station-routes", s.form);
    EXPECT_EQ(res.status, s.status) << res.body;
    if (s.status == 400) {
      EXPECT_EQ(res.body, "catalog.error.invalid_request\n");
    }
    if (s.name == "its own station") {
      EXPECT_NE(res.body.find("value=\"" + bar + "\" checked>"), std::string::npos) << "the panel shows the new rule";
      EXPECT_NE(res.body.find(l10n::T("en", "catalog.routing.override_active").str()), std::string::npos);
    }
    // Checked after refusals too, so a refused request that cleared or changed Tea's rule would
    // fail here.
    EXPECT_EQ(routes(), s.after);
  }
}

}  // namespace
}  // namespace cv::pages::catalogscreens
