// The modifiers screen and the item panel on the real server: what the group
// and option forms store, how a stale screen is refused, and which fragment
// answers.
#include "internal/pages/catalogscreens/modifiers_page.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/db/uuid.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

// Drives the modifier routes over HTTP against a real database. A test usually sets up groups and
// links through the repositories, posts a form as the manager, and then reads the database back,
// so the answer and the stored state are checked separately. SetUp puts the settings store into
// the deps before the routes are registered and starts serving after that. The two-token pattern
// recurs: the manager gets through, while the cashier is refused with 403. The helpers at the top
// wrap the form post, the creation of a group and the two ways of reading back what was stored.
class ModifiersPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerModifiers(router_, deps_);
    Serve();
    // This item is present in each test next to whatever the test inserts itself, so totals
    // include it: 150 wrapped items make 151.
    auto tea = catalog::CatalogRepo().CreateItem(ctx_, fx_->db(), {.SKU = "TEA", .Name = "Tea", .IsActive = true});
    ASSERT_TRUE(tea);
    tea_ = *tea;
  }
  // Posted from the screen (target "modifiers-list") unless another target is given.
  http::testing::CurlResult Post(const std::string& path, Fields f, std::string target = "modifiers-list") {
    // The Origin header names the served address itself, and HX-Request marks the post as one made
    // by htmx from the screen.
    std::vector<std::string> headers{"Origin: " + Origin(), "HX-Request: true"};
    // An empty target leaves the header out altogether instead of sending it blank.
    if (!target.empty()) headers.push_back("HX-Target: " + target);
    return PostForm(path, manager_token_, f, headers);
  }
  // Makes an optional group with a minimum of 0 and a maximum of 1 and hands back its new id.
  std::string Group(std::string_view name, bool active = true) {
    std::string id = *db::NewUUID();
    EXPECT_TRUE(catalog::ModifierRepo().CreateGroup(ctx_, fx_->db(), id, name, false, 0, 1, 0));
    // CreateGroup takes no active flag, so a retired group needs a second write that repeats the
    // same values with the last argument false.
    if (!active) {
      EXPECT_TRUE(catalog::ModifierRepo().UpdateGroup(ctx_, fx_->db(), id, name, false, 0, 1, 0, false));
    }
    return id;
  }
  // Finds a group by its exact name and returns a copy, or nothing when no group has that name.
  // Tests use it to prove absence as well as content, so group names must stay distinct within a
  // test.
  std::optional<catalog::ModifierGroupAdmin> Stored(std::string_view name) {
    auto all = catalog::ModifierRepo().ListAllModifierGroupsWithAssignments(ctx_, fx_->db(), 16);
    EXPECT_TRUE(all);
    // A failed read has already failed the expectation above; looping over an empty list then
    // avoids touching a missing result. The temporary made here lives until the loop ends.
    for (const auto& g : all ? *all : std::vector<catalog::ModifierGroupAdmin>{}) {
      if (g.Name == name) return g;
    }
    return std::nullopt;
  }
  // Names of the groups linked to the item in the order the repository gives them, retired ones
  // included, which is what lets a test compare the whole list at once.
  std::vector<std::string> LinkedTo(const std::string& item) {
    auto groups = catalog::ModifierRepo().ListAllGroupsForItem(ctx_, fx_->db(), item);
    EXPECT_TRUE(groups);
    std::vector<std::string> names;
    for (const auto& g : groups ? *groups : std::vector<catalog::ModifierGroup>{}) names.push_back(g.Name);
    return names;
  }
  static bool Has(const std::string& body, std::string_view needle) { return body.find(needle) != std::string::npos; }
  // Id of the tea item made in SetUp, used wherever a test needs an item to link to.
  std::string tea_;
};

// A shop of hundreds of items: the screen and every list it answers after a
// change carry none of them; the item link's picker asks the till for the
// typed text and gets a few, by name, an item far down the catalogue too.
TEST_F(ModifiersPageTest, TheItemPickerAsksTheTillInsteadOfCarryingTheCatalogue) {
  // Names run from Pan 1000 to Pan 1299. Starting at 1000 keeps them all four digits long, so
  // sorting by text equals sorting by number and pan-0 comes first.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, sku, base_price) VALUES (?, ?, ?, 100)",
                               "pan-" + std::to_string(i), "Pan " + std::to_string(1000 + i),
                               "P" + std::to_string(i)));
  }
  // One group gives the screen a card to draw, so the item link's form has a place to appear.
  Group("Milk");
  auto page = Get("/modifiers", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Pan 1299"), std::string::npos) << "the page lists no item";
  // The size limit backs up the name check: a catalogue carried in some other shape would still
  // make the page grow.
  EXPECT_LT(page.body.size(), 60'000u);
  auto list = Post("/api/catalog/modifier-group", {{"name", "Syrup"}, {"minSelect", "0"}, {"maxSelect", "1"}});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("Pan 1000"), std::string::npos) << "nor the list a change answers";

  auto picked = Get("/api/catalog/item-picker?q=pan", manager_token_);
  ASSERT_EQ(picked.status, 200) << picked.body;
  auto items = nlohmann::json::parse(picked.body)["data"]["items"];
  // All 300 pans match the text, so exactly 20 shows that the answer is cut off and not merely
  // short.
  ASSERT_EQ(items.size(), 20u) << "a few to pick from, not every match";
  EXPECT_EQ(items[0], nlohmann::json::parse(R"({"id":"pan-0","name":"Pan 1000","sku":"P0"})"));
  // The plus sign in the query decodes to a space, so the text searched for is "pan 1299", the
  // last of the 300 by name.
  auto last = nlohmann::json::parse(Get("/api/catalog/item-picker?q=pan+1299", manager_token_).body)["data"]["items"];
  EXPECT_EQ(last, nlohmann::json::parse(R"([{"id":"pan-299","name":"Pan 1299","sku":"P299"}])"));
  auto by_sku = nlohmann::json::parse(Get("/api/catalog/item-picker?q=tea", manager_token_).body)["data"]["items"];
  // Tea matches by its name as well as by its SKU and must still come back once.
  ASSERT_EQ(by_sku.size(), 1u);
  EXPECT_EQ(by_sku[0]["id"], tea_);
  EXPECT_EQ(Get("/api/catalog/item-picker?q=pan", cashier_token_).status, 403);
  // A search text of 300 characters is refused as a bad request rather than shortened.
  EXPECT_EQ(Get("/api/catalog/item-picker?q=" + std::string(300, 'x'), manager_token_).status, 400);
}

// The chips of a group's card in what a page drew (the screen, or a later
// page of them), and that page's "show more" address and its count.
struct linkedChips {
  // Names stay escaped as they stand in the markup, so expected names need their ampersands
  // escaped too.
  std::vector<std::string> names;
  // Both stay empty when the body has no "show more" button, which is how a caller recognises the
  // last page.
  std::string more, count;
};
// Plain text scanning, not parsing: it relies on the attribute spelling and on the order in which
// the template writes the parts.
linkedChips ReadChips(const std::string& body) {
  linkedChips out;
  for (size_t at = body.find("data-linked-item=\""); at != std::string::npos;
       at = body.find("data-linked-item=\"", at + 1)) {
    // 18 is the length of the marker just found, quote included, so the name starts right behind
    // it and runs to the next quote.
    size_t from = at + 18;
    out.names.push_back(body.substr(from, body.find('"', from) - from));
  }
  // Both searches below start at this marker, so the count and the address must follow it in the
  // markup. Only the first button in the body is read, which is enough with a single group on the
  // page.
  if (size_t more = body.find("data-testid=\"modifier-items-more\""); more != std::string::npos) {
    // 20 is the length of the opening span tag searched for; the count runs from there to the next
    // tag.
    size_t muted = body.find("<span class=\"muted\">", more) + 20;
    out.count = body.substr(muted, body.find('<', muted) - muted);
    size_t get = body.find("hx-get=\"", more) + 8;
    out.more = body.substr(get, body.find('"', get) - get);
    // The address is escaped inside the attribute and must be unescaped before it can be
    // requested. Each replacement shortens the text by four characters, so the loop ends.
    for (size_t amp; (amp = out.more.find("&amp;")) != std::string::npos;) out.more.replace(amp, 5, "&");
  }
  return out;
}

// A group linked to every item of the catalogue: its card shows the first
// 12 by name and how many more there are, each "show more" the next 48 after
// them, every linked item once across the pages, to a manager alone; an item
// unlinked from a later page leaves the count.
TEST_F(ModifiersPageTest, AGroupLinkedToEveryItemShowsThemAPageAtATime) {
  // Halving the index gives items in pairs with one name: wrap-010 and wrap-011 are both "Wrap &
  // tie 05". Pages end after 12, 60 and 108 items, and with the tea sorting first each of those
  // cuts falls inside such a pair, so paging by name alone would lose or repeat an item. The
  // ampersand tests escaping.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, sku, base_price) VALUES (?, ?, ?, 100)",
                               fmt::format("wrap-{:03}", i), fmt::format("Wrap & tie {:02}", i / 2),
                               fmt::format("W{}", i)));
  }
  const std::string group = Group("Gift wrap");
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO item_modifier_group_links (item_id, group_id) SELECT id, ? FROM items",
                             group));
  std::vector<std::string> want;
  // The id breaks ties between equal names, the same order the pages are expected to follow.
  auto rows = fx_->db().Query(ctx_, "SELECT name FROM items ORDER BY name, id");
  ASSERT_TRUE(rows);
  while (rows->Next()) {
    std::string name(rows->stmt().Text(0));
    // Each name holds at most one ampersand, so a single replacement turns it into the escaped
    // form that ReadChips returns.
    if (size_t amp = name.find('&'); amp != std::string::npos) name.replace(amp, 1, "&amp;");
    want.push_back(name);
  }
  ASSERT_EQ(want.size(), 151u) << "the tea and the wrapped items";

  auto page = Get("/modifiers", manager_token_);
  ASSERT_EQ(page.status, 200);
  linkedChips card = ReadChips(page.body);
  EXPECT_EQ(card.names, std::vector<std::string>(want.begin(), want.begin() + 12));
  // 151 linked items less the 12 shown leave 139.
  EXPECT_EQ(card.count, "and 139 more items");
  EXPECT_EQ(page.body.find("data-unassigned"), std::string::npos) << "linked, so not unassigned";
  ASSERT_FALSE(card.more.empty());
  EXPECT_EQ(Get(card.more, cashier_token_).status, 403) << "a later page needs the catalogue right too";

  std::vector<std::string> got = card.names, counts;
  std::string second;
  // Follows the addresses the pages themselves hand out until one has none. The limit of 10 pages
  // stops the loop if an address ever led back to an earlier page.
  for (std::string next = card.more; !next.empty() && counts.size() < 10;) {
    // Keeps the address of the second page for the unlink further down, because next moves on.
    if (second.empty()) second = next;
    auto res = Get(next, manager_token_);
    ASSERT_EQ(res.status, 200) << next;
    linkedChips more = ReadChips(res.body);
    got.insert(got.end(), more.names.begin(), more.names.end());
    counts.push_back(more.count);
    next = more.more;
  }
  EXPECT_EQ(got, want);
  // 139 less 48 leaves 91, less 48 leaves 43, and the third page shows those 43 and offers nothing
  // further.
  EXPECT_EQ(counts, (std::vector<std::string>{"and 91 more items", "and 43 more items", ""}));

  // Unlinked from the second page, as its chip posts it.
  auto later = Get(second, manager_token_);
  // 16 is the length of the searched text up to and including "wrap-", so the three characters
  // after it are the number of the first item on that page.
  std::string id = "wrap-" + later.body.substr(later.body.find("\"itemId\": \"wrap-") + 16, 3);
  auto detached = Post("/api/catalog/modifier-group/detach", {{"itemId", id}, {"groupId", group}});
  ASSERT_EQ(detached.status, 200) << detached.body;
  // 150 items are still linked and the card shows 12 of them again, which leaves 138.
  EXPECT_EQ(ReadChips(detached.body).count, "and 138 more items") << "the list drawn again, one fewer";
  // An empty group id is a bad request, not an empty page.
  EXPECT_EQ(Get("/ui/modifiers/group-items?group=", manager_token_).status, 400);
}

TEST_F(ModifiersPageTest, GroupFormStoresWhatTheRulesSay) {
  struct Case {
    std::string name;
    Fields form;
    int status;
    // The defaults are what a form without usable limits ends up with, so a refused case can leave
    // them out.
    int min = 0, max = 1;  // what is stored on success
    bool required = false;
  } cases[] = {
      {"max empty", {{"maxSelect", ""}}, 200, 0, 1},
      {"max 0", {{"maxSelect", "0"}}, 200, 0, 1},
      {"max -2", {{"maxSelect", "-2"}}, 200, 0, 1},
      {"max a word", {{"maxSelect", "many"}}, 200, 0, 1},
      {"min a word", {{"minSelect", "few"}, {"maxSelect", "3"}}, 200, 0, 3},
      {"required lifts a zero minimum", {{"required", "1"}, {"minSelect", "0"}, {"maxSelect", "2"}}, 200, 1, 2, true},
      {"required only for exactly 1", {{"required", "on"}, {"minSelect", "0"}}, 200, 0, 1, false},
      {"min 51", {{"minSelect", "51"}, {"maxSelect", "51"}}, 400},
      {"max 51", {{"maxSelect", "51"}}, 400},
      {"min 3 with max 2", {{"minSelect", "3"}, {"maxSelect", "2"}}, 400},
  };
  // The running number gives each case its own group name, so a group left by one case cannot
  // satisfy the lookup of the next.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "Group " + std::to_string(++n);
    c.form.emplace_back("name", name);
    auto res = Post("/api/catalog/modifier-group", c.form);
    ASSERT_EQ(res.status, c.status) << res.body;
    auto g = Stored(name);
    // Out-of-range limits answer with a bare line of text ending in a line break, not with the
    // list fragment, hence the comparison with the whole body.
    if (c.status != 200) {
      EXPECT_FALSE(g) << "a refused group was stored";
      EXPECT_EQ(res.body, l10n::T("en", "catalog.error.invalid_request").str() + "\n");
      continue;
    }
    ASSERT_TRUE(g);
    EXPECT_EQ(g->MinSelect, c.min);
    EXPECT_EQ(g->MaxSelect, c.max);
    EXPECT_EQ(g->Required, c.required);
    EXPECT_EQ(res.Header("HX-Trigger"), "modifiers-changed");
  }

  // An edit with 3 over 2 is refused by the store and leaves the group as it was.
  auto g = Stored("Group 2");
  // Group 2 comes from the "max 0" case, so it exists with a minimum of 0 and a maximum of 1.
  ASSERT_TRUE(g);
  auto edit = Post("/api/catalog/modifier-group", {{"id", g->ID}, {"name", "Renamed"}, {"minSelect", "3"}, {"maxSelect", "2"}});
  EXPECT_EQ(edit.status, 400);
  // Finding the old name proves that the refused edit did not save the new name on its own before
  // the limits were checked.
  EXPECT_TRUE(Stored("Group 2"));
  // An id that names no group is refused, not answered as saved.
  auto ghost = Post("/api/catalog/modifier-group", {{"id", "no-such-group"}, {"name", "Ghost"}});
  EXPECT_EQ(ghost.status, 400) << ghost.body;
  EXPECT_FALSE(Stored("Ghost"));
}

TEST_F(ModifiersPageTest, ActiveFlagFollowsTheCheckboxPair) {
  std::string id = Group("Milk");
  struct Case {
    std::string name;
    Fields active;
    bool stored;
  } cases[] = {
      {"unticked sends only 0", {{"isActive", "0"}}, false},
      {"ticked sends 0 and 1", {{"isActive", "0"}, {"isActive", "1"}}, true},
      {"unticked again", {{"isActive", "0"}}, false},
      {"no field keeps it active", {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f{{"id", id}, {"name", "Milk"}};
    // The same field may be sent twice, 0 and then 1, as a hidden input followed by a ticked box
    // does. The fields are therefore a list and not a map.
    f.insert(f.end(), c.active.begin(), c.active.end());
    ASSERT_EQ(Post("/api/catalog/modifier-group", f).status, 200);
    EXPECT_EQ(Stored("Milk")->IsActive, c.stored);
  }
  // A creation is active whatever the form says.
  ASSERT_EQ(Post("/api/catalog/modifier-group", {{"name", "Sauce"}, {"isActive", "0"}}).status, 200);
  EXPECT_TRUE(Stored("Sauce")->IsActive);
  // A line break in the name is refused inside the list, with the names message.
  auto bad = Post("/api/catalog/modifier-group", {{"name", "Two\nlines"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Has(bad.body, "id=\"modifiers-list\"")) << bad.body;
  EXPECT_TRUE(Has(bad.body, "line breaks, tabs or hidden"));
  // Without the trigger, other parts of the screen are not told to reload after a refusal.
  EXPECT_EQ(bad.Header("HX-Trigger"), "");
}

TEST_F(ModifiersPageTest, OptionPriceChangeIsReadInMajorUnits) {
  std::string id = Group("Milk");
  struct Case {
    std::string typed;
    int status;
    // The expected change in minor units: "1,5" typed with a comma is 1.50 and is stored as 150,
    // and an empty field is stored as 0.
    int64_t minor = 0;
  } cases[] = {
      {"1,5", 200, 150},   {"0.50", 200, 50}, {"", 200, 0},  {"2", 200, 200},
      {"-1", 400},         {"1.505", 400},    {"1,2,3", 400}, {"9999999999", 400},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string name = "Oat " + std::to_string(++n);
    auto res = Post("/api/catalog/modifier-option", {{"groupId", id}, {"name", name}, {"priceDeltaMajor", c.typed}});
    ASSERT_EQ(res.status, c.status) << res.body;
    auto g = Stored("Milk");
    // The option is looked up by the name made for this case, since options of earlier accepted
    // cases remain in the group.
    auto opt = std::find_if(g->Options.begin(), g->Options.end(), [&](const auto& o) { return o.Name == name; });
    if (c.status != 200) {
      EXPECT_EQ(res.body, "invalid priceDeltaMajor\n");
      EXPECT_EQ(opt, g->Options.end());
      continue;
    }
    ASSERT_NE(opt, g->Options.end());
    EXPECT_EQ(opt->PriceDeltaMinor, c.minor);
  }
  // An edit of an option that is not there is refused and creates nothing.
  auto before = Stored("Milk")->Options.size();
  auto gone = Post("/api/catalog/modifier-option",
                   {{"groupId", id}, {"id", "no-such-option"}, {"name", "Soy"}, {"priceDeltaMajor", "0.40"}});
  EXPECT_EQ(gone.status, 400) << gone.body;
  // The count is compared because an option wrongly created under the posted name would raise it.
  EXPECT_EQ(Stored("Milk")->Options.size(), before);
}

TEST_F(ModifiersPageTest, AttachKeepsOnlyGroupsStillAttachable) {
  std::string live = Group("Milk"), gone = Group("Syrup");
  // The picker was shown, then Syrup was switched off.
  ASSERT_TRUE(catalog::ModifierRepo().UpdateGroup(ctx_, fx_->db(), gone, "Syrup", false, 0, 1, 0, false));

  // With its sole group retired nothing is left to attach, so the answer is a conflict, drawn in
  // the panel that was named as target.
  auto alone = Post("/api/catalog/modifier-group/attach", {{"itemId", tea_}, {"groupId", gone}}, "item-modifiers-list");
  EXPECT_EQ(alone.status, 409);
  EXPECT_TRUE(Has(alone.body, "id=\"item-modifiers-list\"")) << alone.body;
  EXPECT_TRUE(Has(alone.body, "Invalid request"));
  EXPECT_TRUE(LinkedTo(tea_).empty());

  // Milk is sent twice, once with spaces around the id. Trimming makes both the same id, and the
  // single name checked below shows that one link results.
  auto both = Post("/api/catalog/modifier-group/attach",
                   {{"itemId", tea_}, {"groupId", gone}, {"groupId", " " + live + " "}, {"groupId", live}},
                   "item-modifiers-list");
  // A partly usable choice counts as success: the usable group is linked, the trigger is sent and
  // the notice still mentions the refusal.
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(both.Header("HX-Trigger"), "modifiers-changed");
  EXPECT_TRUE(Has(both.body, "Invalid request")) << "the dropped group is named in a notice";
  EXPECT_EQ(LinkedTo(tea_), std::vector<std::string>{"Milk"});

  auto no_item = Post("/api/catalog/modifier-group/attach", {{"groupId", live}});
  EXPECT_EQ(no_item.status, 400);
  EXPECT_TRUE(Has(no_item.body, "id=\"modifiers-list\""));
  EXPECT_TRUE(Has(no_item.body, "Pick an item from the list."));
}

TEST_F(ModifiersPageTest, TheTargetChoosesListOrPanel) {
  std::string milk = Group("Milk");
  // A retired group linked directly still shows in the item's panel.
  std::string old = Group("Old sauce", false);
  // Linked through the repository, because the attach route refuses a retired group.
  ASSERT_TRUE(catalog::ModifierRepo().LinkGroupToItem(ctx_, fx_->db(), tea_, old, 0));
  auto cat = catalog::CatalogRepo().CreateCategory(ctx_, fx_->db(), "Hot drinks");
  ASSERT_TRUE(cat);
  ASSERT_TRUE(catalog::CatalogRepo().SetItemCategory(ctx_, fx_->db(), tea_, *cat));

  Fields link{{"groupId", milk}, {"categoryId", *cat}};
  auto from_screen = Post("/api/catalog/modifier-group/attach-category", link);
  EXPECT_EQ(from_screen.status, 200);
  EXPECT_TRUE(Has(from_screen.body, "id=\"modifiers-list\""));
  // The quoted id matters in these checks, since "modifiers-list" is also the tail of
  // "item-modifiers-list".
  EXPECT_FALSE(Has(from_screen.body, "item-modifiers-list"));

  // The target carries spaces on both sides and must still select the panel.
  auto panel = Post("/api/catalog/modifier-group/attach", {{"itemId", tea_}, {"panelItem", tea_}, {"groupId", milk}},
                    " item-modifiers-list ");
  EXPECT_EQ(panel.status, 200);
  EXPECT_TRUE(Has(panel.body, "id=\"item-modifiers-list\""));
  EXPECT_FALSE(Has(panel.body, "id=\"modifiers-list\""));
  // Milk is both inherited and linked directly: it shows once, among the direct ones.
  size_t first = panel.body.find("data-group=\"Milk\""), second = panel.body.rfind("data-group=\"Milk\"");
  // If the group were missing, both searches would give the same not-found value, so the equality
  // below proves a single appearance only together with this check.
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(Has(panel.body, "data-group=\"Old sauce\""));

  auto read = Get("/api/catalog/modifier-groups-panel?item_id=" + tea_, manager_token_);
  EXPECT_EQ(read.status, 200);
  EXPECT_TRUE(Has(read.body, "data-group=\"Old sauce\""));
  // The write path answers a read with 405, so the method is part of the route.
  EXPECT_EQ(Get("/api/catalog/modifier-group", manager_token_).status, 405);
  EXPECT_EQ(Get("/api/catalog/modifier-groups-panel?item_id=" + tea_, cashier_token_).status, 403);
}

TEST_F(ModifiersPageTest, BulkDeleteNeedsTheCountTheScreenShowed) {
  Group("A");
  Group("B");
  std::string linked = Group("C");
  ASSERT_TRUE(catalog::ModifierRepo().LinkGroupToItem(ctx_, fx_->db(), tea_, linked, 0));
  auto page = Get("/modifiers", manager_token_);
  ASSERT_EQ(page.status, 200);
  // A and B are counted and C is left out, which gives 2.
  EXPECT_TRUE(Has(page.body, "name=\"expectedCount\" value=\"2\"")) << "a linked group is not unassigned";

  Group("D");  // created after the page was shown
  // D raises the real count to 3, so "2" is stale. A word and an empty field are refused the same
  // way and are not read as zero.
  for (std::string typed : {"2", "two", ""}) {
    SCOPED_TRACE(typed);
    auto res = Post("/api/catalog/modifier-group/delete-unassigned", {{"expectedCount", typed}});
    EXPECT_EQ(res.status, 409);
    EXPECT_TRUE(Has(res.body, "nothing was deleted"));
  }
  EXPECT_TRUE(Stored("A") && Stored("D"));
  // 3 covers A, B and D, and with the matching count all three go in one request.
  auto ok = Post("/api/catalog/modifier-group/delete-unassigned", {{"expectedCount", "3"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(Stored("A") || Stored("B") || Stored("D"));
  EXPECT_TRUE(Stored("C"));
}

TEST_F(ModifiersPageTest, FollowingTillRefusesWhatItNeverWrites) {
  std::string milk = Group("Milk");
  auto cat = catalog::CatalogRepo().CreateCategory(ctx_, fx_->db(), "Hot drinks");
  ASSERT_TRUE(cat);
  ASSERT_TRUE(catalog::ModifierRepo().LinkGroupToCategory(ctx_, fx_->db(), *cat, milk, 0));
  ASSERT_TRUE(catalog::CatalogRepo().SetItemCategory(ctx_, fx_->db(), tea_, *cat));
  // A primary address makes this till a following one. The setting takes effect on the next
  // request without registering the routes again. Nothing is expected to answer at that loopback
  // address, so a forwarded write fails.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://127.0.0.1:9"));

  for (std::string path : {"/api/catalog/modifier-group/opt-out", "/api/catalog/modifier-group/opt-in"}) {
    auto res = Post(path, {{"itemId", tea_}, {"groupId", milk}});
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, l10n::T("en", "catalog.error.replica_use_primary").str() + "\n");
  }
  EXPECT_EQ(Post("/api/catalog/modifier-group/delete-unassigned", {{"expectedCount", "0"}}).status, 409);
  // A detach travels to the main till, which cannot be reached here: nothing changes.
  auto detach = Post("/api/catalog/modifier-group/detach-category", {{"groupId", milk}, {"categoryId", *cat}});
  EXPECT_EQ(detach.status, 502);
  // The link survives locally, so the detach was not carried out here ahead of the failed call to
  // the main till.
  EXPECT_EQ(Stored("Milk")->Categories.size(), 1u);

  // Clearing the address makes the till write for itself again.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
  ASSERT_EQ(Post("/api/catalog/modifier-group/opt-out", {{"itemId", tea_}, {"groupId", milk}}).status, 200);
  // Repeating the opt-out succeeds as well, so a double click is no error.
  ASSERT_EQ(Post("/api/catalog/modifier-group/opt-out", {{"itemId", tea_}, {"groupId", milk}}).status, 200);
  auto groups = catalog::ModifierRepo().ResolveGroupsForItem(ctx_, fx_->db(), tea_);
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty()) << "the item skips its category's group";
}

}  // namespace
}  // namespace cv::pages::catalogscreens
