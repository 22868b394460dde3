#include "internal/catalog/modifier_repo.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"

namespace cv::catalog {

void PrintTo(const AssignedItem& i, std::ostream* os) { *os << i.ID << " " << i.Name << (i.IsActive ? "" : " (off)"); }

namespace {

// A café: Drinks carries Milk (0) and Syrup (1); Latte links Syrup directly
// and declines Milk; Tea takes both from its category; Cake has none; Extras
// is retired.
class ModifierGroups : public CatalogTest {
 protected:
  void SetUp() override {
    Exec("INSERT INTO categories (id, name) VALUES ('drinks', 'Drinks'), ('food', 'Food')");
    Exec(
        "INSERT INTO items (id, name, base_price, category_id) VALUES ('latte', 'Latte', 300, 'drinks'), "
        "('tea', 'Tea', 200, 'drinks'), ('cake', 'Cake', 250, 'food'), ('loose', 'Loose', 100, NULL)");
    Exec(
        "INSERT INTO item_modifier_groups (id, name, min_select, max_select, is_active) VALUES "
        "('milk', 'Milk', 0, 1, 1), ('syrup', 'Syrup', 0, 2, 1), ('extras', 'Extras', 0, 1, 0)");
    Exec(
        "INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order, is_active) VALUES "
        "('oat', 'milk', 'Oat', 40, 0, 1), ('soy', 'milk', 'Soy', 40, 1, 0), ('vanilla', 'syrup', 'Vanilla', 50, 0, "
        "1)");
    Exec(
        "INSERT INTO category_modifier_group_links (category_id, group_id, sort_order) VALUES "
        "('drinks', 'milk', 0), ('drinks', 'syrup', 1), ('drinks', 'extras', 2)");
    Exec(
        "INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) VALUES ('latte', 'syrup', 0), "
        "('cake', 'extras', 0)");
    Exec(
        "INSERT INTO item_modifier_group_opt_outs (item_id, group_id) VALUES ('latte', 'milk'), ('latte', 'syrup'), "
        "('loose', 'milk')");
  }
  static std::vector<std::string> IDs(const std::vector<ModifierGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.ID);
    return out;
  }
  ModifierRepo mods_;
};

TEST_F(ModifierGroups, EffectiveGroupsOfAnItem) {
  struct Case {
    std::string item;
    std::vector<std::string> groups;
  } cases[] = {
      {"latte", {"syrup"}},        // direct, kept although declined; milk declined
      {"tea", {"milk", "syrup"}},  // both from the category, in its order
      {"cake", {}},                // only a retired group
      {"loose", {}},               // no category: opt-outs change nothing
      {"unknown", {}},
  };
  for (const auto& c : cases) {
    auto got = mods_.ResolveGroupsForItem(ctx_, DB(), c.item);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(IDs(*got), c.groups) << c.item;
  }
  auto tea = mods_.ResolveGroupsForItem(ctx_, DB(), "tea").value();
  ASSERT_EQ(tea.front().Options.size(), 1u);  // the retired Soy is not offered
  EXPECT_EQ(tea.front().Options.front().ID, "oat");
  EXPECT_EQ(tea[1].SortOrder, 1);

  auto inherited = mods_.ListInheritedGroupsForItem(ctx_, DB(), "latte").value();
  ASSERT_EQ(IDs(inherited), (std::vector<std::string>{"milk", "syrup"}));
  EXPECT_TRUE(inherited[0].OptedOut);

  auto all = mods_.ListAllGroupsForCategory(ctx_, DB(), "drinks").value();
  EXPECT_EQ(IDs(all), (std::vector<std::string>{"milk", "syrup", "extras"}));
  EXPECT_EQ(all.front().Options.size(), 2u);
  EXPECT_EQ(IDs(mods_.ListGroupsForCategory(ctx_, DB(), "drinks").value()),
            (std::vector<std::string>{"milk", "syrup"}));
  EXPECT_EQ(mods_.ListGroupsForCategory(ctx_, DB(), "").error().message(), "category_id required");

  const std::vector<std::string> tiles = {"latte", "tea", "cake", "loose", "unknown"};
  auto with = mods_.ItemIDsWithModifiers(ctx_, DB(), tiles);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(*with, (std::set<std::string>{"latte", "tea"}));
  EXPECT_TRUE(mods_.ItemIDsWithModifiers(ctx_, DB(), {}).value().empty());
  EXPECT_EQ(mods_.ItemIDsWithModifiers(ctx_, DB()).value(), *with) << "the whole catalogue's in one read";
}

TEST_F(ModifierGroups, AdminListsAndPositions) {
  auto admin = mods_.ListAllModifierGroupsWithAssignments(ctx_, DB(), 16);
  ASSERT_TRUE(admin) << admin.error();
  ASSERT_EQ(admin->size(), 3u);
  EXPECT_EQ((*admin)[0].ID, "extras");
  EXPECT_EQ((*admin)[0].Items, (std::vector<AssignedItem>{{"cake", "Cake", true}}));
  EXPECT_EQ((*admin)[0].ItemCount, 1);
  EXPECT_EQ((*admin)[1].Options.size(), 2u);
  EXPECT_EQ((*admin)[1].Categories, (std::vector<AssignedCategory>{{"drinks", "Drinks"}}));
  EXPECT_FALSE((*admin)[1].UpdatedAt.empty());

  EXPECT_EQ(IDs(mods_.ListAttachableModifierGroups(ctx_, DB(), "latte").value()), (std::vector<std::string>{"milk"}));
  EXPECT_EQ(mods_.NextGroupSortOrderForItem(ctx_, DB(), "tea").value(), 0);
  ASSERT_TRUE(mods_.LinkGroupToItem(ctx_, DB(), "tea", "milk", 0));
  ASSERT_TRUE(mods_.LinkGroupToItem(ctx_, DB(), "tea", "syrup", 4));
  EXPECT_EQ(mods_.NextGroupSortOrderForItem(ctx_, DB(), "tea").value(), 5);
  EXPECT_EQ(mods_.NextGroupSortOrderForCategory(ctx_, DB(), "drinks").value(), 3);

  EXPECT_EQ(mods_.LinkGroupToItem(ctx_, DB(), "", "milk", 0).error().message(), "item_id required");
  EXPECT_EQ(mods_.OptOutItemFromGroup(ctx_, DB(), "tea", "").error().message(), "group_id required");
  ASSERT_TRUE(mods_.OptOutItemFromGroup(ctx_, DB(), "latte", "milk"));  // already there
  ASSERT_TRUE(mods_.OptInItemToGroup(ctx_, DB(), "latte", "milk"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_modifier_group_opt_outs WHERE item_id = 'latte'"), 1);
}

// The modifiers screen reads its groups, their options and links, and the
// categories: what it draws grows with the modifiers, never with the
// catalogue. A small group's linked item is looked up by its id, never found
// by a walk of the items (the planner has no statistics on a till's file, so
// the plan here is a big catalogue's); a group of more than a thousand links
// walks the items' name index to its page's end
// (AGroupsCardHoldsAPageOfItsLinkedItems).
TEST_F(ModifierGroups, TheModifiersScreenWalksNoItems) {
  db::StatementLog log;
  ASSERT_TRUE(mods_.ListAllModifierGroupsWithAssignments(ctx_, DB(), 16));
  ASSERT_TRUE(CatalogRepo().ListCategories(ctx_, DB()));
  ASSERT_GE(log.Texts().size(), 5u);
  for (const auto& text : log.Texts()) {
    auto plan = dbtest::QueryPlan(ctx_, DB(), text);
    ASSERT_TRUE(plan) << plan.error();
    for (const auto& line : *plan) {
      EXPECT_FALSE(line.starts_with("SCAN i ") || line == "SCAN i" || line.starts_with("SCAN items"))
          << text << "\n" << fmt::format("{}", fmt::join(*plan, "\n"));
    }
  }
}

// A group linked to every item of a big catalogue: its card holds the first
// page of its items and their count, never all of them, and the pages in
// turn hold every linked item once, by name then id, names that tie and a
// retired item too. A group of many links and one of a few are read along
// different paths (the items' name index, the group's own links); both
// stop at the page.
TEST_F(ModifierGroups, AGroupsCardHoldsAPageOfItsLinkedItems) {
  Exec("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 1199) "
       "INSERT INTO items (id, name, base_price, is_active) "
       "SELECT printf('bulk-%04d', x), printf('Bulk %03d', x / 3), 100, x % 97 <> 5 FROM n");
  Exec("INSERT INTO item_modifier_groups (id, name, min_select, max_select, is_active) VALUES "
       "('wrap', 'Wrap', 0, 1, 1), ('few', 'Few', 0, 1, 1)");
  Exec("INSERT INTO item_modifier_group_links (item_id, group_id) SELECT id, 'wrap' FROM items");
  Exec("INSERT INTO item_modifier_group_links (item_id, group_id) SELECT id, 'few' FROM items "
       "WHERE id LIKE 'bulk-%' AND CAST(substr(id, 6) AS INTEGER) % 20 = 7");
  struct Case {
    std::string group;
    size_t linked;
  } cases[] = {{"wrap", 1204}, {"few", 60}, {"syrup", 1}};
  auto admin = mods_.ListAllModifierGroupsWithAssignments(ctx_, DB(), 16);
  ASSERT_TRUE(admin) << admin.error();
  for (const auto& c : cases) {
    std::vector<AssignedItem> want;
    auto rows = DB().Query(ctx_,
                           "SELECT i.id, i.name, i.is_active FROM item_modifier_group_links l JOIN items i "
                           "ON i.id = l.item_id WHERE l.group_id = ? ORDER BY i.name, i.id",
                           c.group);
    ASSERT_TRUE(rows);
    while (rows->Next()) {
      AssignedItem it;
      ASSERT_TRUE(rows->Scan(it.ID, it.Name, it.IsActive));
      want.push_back(it);
    }
    ASSERT_EQ(want.size(), c.linked) << c.group;
    auto card = std::find_if(admin->begin(), admin->end(), [&](const auto& g) { return g.ID == c.group; });
    ASSERT_NE(card, admin->end()) << c.group;
    EXPECT_EQ(card->ItemCount, static_cast<int64_t>(c.linked)) << c.group;
    const size_t first = std::min<size_t>(16, c.linked);
    EXPECT_EQ(card->Items, std::vector<AssignedItem>(want.begin(), want.begin() + first)) << c.group;

    std::vector<AssignedItem> got;
    LinkedItemsAsk ask{.GroupID = c.group, .Limit = 50};
    for (int page = 0; page < 40; ++page) {
      db::StatementLog log;
      auto p = mods_.ListGroupItemsPage(ctx_, DB(), ask);
      ASSERT_TRUE(p) << p.error();
      ASSERT_LE(p->Items.size(), 50u) << c.group << " page " << page;
      EXPECT_EQ(p->Total, static_cast<int64_t>(c.linked)) << c.group;
      got.insert(got.end(), p->Items.begin(), p->Items.end());
      EXPECT_EQ(p->HasMore, got.size() < want.size()) << c.group << " page " << page;
      if (page == 1) {
        for (const auto& text : log.Texts()) {
          if (text.find("item_modifier_group_links l") == std::string::npos) continue;  // the count: the tally's row
          auto plan = dbtest::QueryPlan(ctx_, DB(), text);
          ASSERT_TRUE(plan) << plan.error();
          const std::string lines = fmt::format("{}", fmt::join(*plan, "\n"));
          if (c.group == "wrap") {
            EXPECT_NE(lines.find("idx_items_name_all ((name,id)>(?,?))"), std::string::npos) << text << "\n" << lines;
            EXPECT_EQ(lines.find("TEMP B-TREE"), std::string::npos) << "nothing sorted: " << lines;
          } else {
            EXPECT_EQ(lines.find("SCAN i"), std::string::npos) << "no walk of the items: " << lines;
          }
        }
      }
      if (!p->HasMore) break;
      ASSERT_FALSE(p->Items.empty());
      ask.AfterName = p->Items.back().Name;
      ask.AfterID = p->Items.back().ID;
    }
    EXPECT_EQ(got, want) << c.group;
  }
  auto none = mods_.ListGroupItemsPage(ctx_, DB(), {.GroupID = "milk", .Limit = 16});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->Items.empty());
  EXPECT_FALSE(none->HasMore);
}

// The count of each group's linked items is kept by the writes themselves:
// a link made or dropped whichever way (a group's link, an item's whole
// list saved, an item or a group deleted) leaves it equal to a count of the
// links.
TEST_F(ModifierGroups, TheLinkedItemsCountFollowsEveryWrite) {
  auto counts = [&] {
    return Text("SELECT COALESCE(group_concat(s, ' '), '') FROM (SELECT l.group_id || '=' || COUNT(*) AS s FROM "
                "item_modifier_group_links l GROUP BY l.group_id ORDER BY l.group_id)") +
           " | " +
           Text("SELECT COALESCE(group_concat(s, ' '), '') FROM (SELECT group_id || '=' || items AS s FROM "
                "modifier_group_item_tally WHERE items <> 0 ORDER BY group_id)");
  };
  auto same = [&](std::string_view what) {
    std::string both = counts();
    size_t bar = both.find(" | ");
    EXPECT_EQ(both.substr(0, bar), both.substr(bar + 3)) << what;
  };
  same("as the till holds them");
  ASSERT_TRUE(mods_.LinkGroupToItem(ctx_, DB(), "tea", "milk", 0));
  ASSERT_TRUE(mods_.LinkGroupToItem(ctx_, DB(), "tea", "milk", 3));
  ASSERT_TRUE(mods_.LinkGroupToItem(ctx_, DB(), "cake", "milk", 0));
  same("linked, one link twice");
  ASSERT_TRUE(mods_.UnlinkGroupFromItem(ctx_, DB(), "tea", "milk"));
  same("unlinked");
  Exec("DELETE FROM item_modifier_group_links WHERE item_id = 'latte'");
  Exec("INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) VALUES ('latte', 'milk', 0), "
       "('latte', 'extras', 1)");
  same("an item's list replaced");
  Exec("UPDATE item_modifier_group_links SET group_id = 'syrup' WHERE item_id = 'cake' AND group_id = 'milk'");
  same("a link moved to another group");
  Exec("DELETE FROM items WHERE id = 'latte'");
  same("an item deleted");
  Exec("DELETE FROM item_modifier_groups WHERE id = 'syrup'");
  same("a group deleted");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM modifier_group_item_tally WHERE group_id = 'syrup'"), 0);
}

TEST_F(ModifierGroups, CategoryListReplacedWhole) {
  const std::vector<std::string> ids = {"syrup", " milk", "syrup", "  "};
  ASSERT_TRUE(mods_.SetCategoryModifierGroups(ctx_, DB(), "food", ids));
  EXPECT_EQ(Text("SELECT group_concat(group_id || ':' || sort_order) FROM (SELECT * FROM "
                 "category_modifier_group_links WHERE category_id = 'food' ORDER BY sort_order)"),
            "syrup:0,milk:1");
  auto links = mods_.AllCategoryModifierGroupLinks(ctx_, DB()).value();
  EXPECT_EQ(links["drinks"], (std::vector<std::string>{"milk", "syrup", "extras"}));

  auto unknown = mods_.SetCategoryModifierGroups(ctx_, DB(), "nowhere", ids);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrCategoryNotFound));
  EXPECT_EQ(unknown.error().message(), "category not found: nowhere");
  const std::vector<std::string> ghost = {"milk", "ghost"};
  auto missing = mods_.SetCategoryModifierGroups(ctx_, DB(), "food", ghost);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrModifierGroupNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM category_modifier_group_links WHERE category_id = 'food'"), 2);

  ASSERT_TRUE(mods_.SetCategoryModifierGroups(ctx_, DB(), "food", {}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM category_modifier_group_links WHERE category_id = 'food'"), 0);
}

TEST_F(ModifierGroups, GroupAndOptionWrites) {
  EXPECT_EQ(mods_.CreateOption(ctx_, DB(), "o1", "milk", "   ", 0, 0).error().message(), "name required");
  EXPECT_EQ(mods_.CreateOption(ctx_, DB(), "o1", "milk", "Rice", -1, 0).error().message(),
            "price_delta_minor must be >= 0 (additive-only in v1)");
  ASSERT_TRUE(mods_.CreateGroup(ctx_, DB(), "size", " Size ", true, 1, 1, 0));
  EXPECT_EQ(Text("SELECT name FROM item_modifier_groups WHERE id = 'size'"), "Size");
  // The table's CHECK is the only guard of the bounds here.
  EXPECT_FALSE(mods_.CreateGroup(ctx_, DB(), "bad", "Bad", false, 3, 1, 0));

  std::vector<ModifierOption> opts = {{"", "", "Small", 0, 0, true}, {"big", "", "Big", 50, 1, true}};
  ASSERT_TRUE(mods_.CreateGroupWithOptions(ctx_, DB(), "cup", "tea", "Cup", false, 0, 1, 7, opts));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_modifier_options WHERE group_id = 'cup'"), 2);
  EXPECT_EQ(Int("SELECT sort_order FROM item_modifier_group_links WHERE item_id = 'tea' AND group_id = 'cup'"), 7);
  opts.push_back({"neg", "", "Neg", -5, 2, true});
  EXPECT_FALSE(mods_.CreateGroupWithOptions(ctx_, DB(), "cup2", "tea", "Cup 2", false, 0, 1, 0, opts));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_modifier_groups WHERE id = 'cup2'"), 0);
  // An edit naming no option is refused, never taken as saved.
  auto gone = mods_.UpdateOption(ctx_, DB(), "no-such-option", "Oat", 10, 0, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrModifierOptionNotFound)) << gone.error().message();
  ASSERT_TRUE(mods_.UpdateOption(ctx_, DB(), "big", "Large", 60, 1, true));
  EXPECT_EQ(Int("SELECT price_delta_minor FROM item_modifier_options WHERE id = 'big'"), 60);

  // A group only a category names stays; unlinked ones go with their options.
  EXPECT_EQ(mods_.CountUnassignedGroups(ctx_, DB()).value(), 1);
  EXPECT_EQ(mods_.DeleteUnassignedGroups(ctx_, DB()).value(), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_modifier_groups WHERE id = 'size'"), 0);
  ASSERT_TRUE(mods_.DeleteGroup(ctx_, DB(), "milk"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_modifier_options WHERE group_id = 'milk'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_modifier_group_opt_outs WHERE group_id = 'milk'"), 0);
}

}  // namespace
}  // namespace cv::catalog
