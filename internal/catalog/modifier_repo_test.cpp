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
  auto admin = mods_.ListAllModifierGroupsWithAssignments(ctx_, DB());
  ASSERT_TRUE(admin) << admin.error();
  ASSERT_EQ(admin->size(), 3u);
  EXPECT_EQ((*admin)[0].ID, "extras");
  EXPECT_EQ((*admin)[0].Items, (std::vector<AssignedItem>{{"cake", "Cake", true}}));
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
// catalogue. A linked item is looked up by its id, never found by a walk of
// the items (the planner has no statistics on a till's file, so the plan
// here is a big catalogue's).
TEST_F(ModifierGroups, TheModifiersScreenWalksNoItems) {
  db::StatementLog log;
  ASSERT_TRUE(mods_.ListAllModifierGroupsWithAssignments(ctx_, DB()));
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
