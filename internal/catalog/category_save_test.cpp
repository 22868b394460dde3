/*
 * Runs the category save and the retirement against a seeded database and checks both the answer
 * and the stored rows. Refusals are checked by taking a snapshot of the tables first and expecting
 * no difference afterwards, which also covers failures that come after some rows were written. The
 * save cases share one table of requests and rebuild the database for each, while the retirement
 * test works through one database in sequence, so its later steps depend on the earlier ones. The
 * height function is tested on a tree built in memory, without a database.
 */
#include "internal/catalog/category_save.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/errors.h"
#include "internal/iconid/icon_library.h"

namespace cv::catalog {
namespace {

using Strings = std::vector<std::string>;

// The tree every case starts from:
//   food (0) > hot (1) > soup (2)
//   drinks (3) > tea (4)       old (5, retired) > gone (6, retired, under old)
//   snacks (7, retired child "crisps" 8 under it stays retired)
class WholeCategorySave : public CatalogTest {
 protected:
  // The largest sort order, 8, sits on a retired row, so a new category getting 9 proves that
  // retired rows count. g1 and k1 are the group and station seeded here; the cases use gx and kx
  // as unknown ones.
  void SetUp() override {
    Exec("INSERT INTO categories (id, name, parent_id, sort_order, is_active) VALUES "
         "('food', 'Food', NULL, 0, 1), ('hot', 'Hot', 'food', 1, 1), ('soup', 'Soup', 'hot', 2, 1), "
         "('drinks', 'Drinks', NULL, 3, 1), ('tea', 'Tea', 'drinks', 4, 1), "
         "('old', 'Old', NULL, 5, 0), ('gone', 'Gone', 'old', 6, 0), "
         "('snacks', 'Snacks', NULL, 7, 1), ('crisps', 'Crisps', 'snacks', 8, 0)");
    Exec("INSERT INTO item_modifier_groups (id, name) VALUES ('g1', 'Milk')");
    Exec("INSERT INTO kitchen_stations (id, name) VALUES ('k1', 'Grill')");
  }
  Result<CategorySaveResult> Save(CategorySave r) { return CategorySaveRepo().SaveCategory(ctx_, DB(), std::move(r)); }
  // One row as name|parent|sort order|colour|icon|hidden|active, with '-' for NULL, so a cleared
  // column can be told from an empty string. Tea starts as "Tea|drinks|4|-|-|0|1".
  std::string Row(std::string_view id) {
    return Text("SELECT name || '|' || COALESCE(parent_id, '-') || '|' || sort_order || '|' || COALESCE(color, '-') "
                "|| '|' || COALESCE(icon, '-') || '|' || sell_screen_hidden || '|' || is_active FROM categories "
                "WHERE id = ?",
                id);
  }
};

TEST_F(WholeCategorySave, AppliesTheRequestOrRefusesItLeavingEveryTableAsItWas) {
  // An empty error means the save must succeed; changed, row_id and row are compared in that case
  // alone.
  struct Case {
    std::string name;
    std::function<void(CategorySave&)> req;
    Strings changed;
    std::string error;
    std::string row_id, row;  // the stored row afterwards
  } cases[] = {
      {"unknown id", [](CategorySave& r) { r.ID = "nope"; }, {}, "category not found"},
      {"blank id", [](CategorySave& r) { r.ID = " "; }, {}, "missing id"},
      {"create without name", [](CategorySave& r) { r.ID = "new", r.Create = true; }, {}, "a new category needs a name"},
      {"blank name", [](CategorySave& r) { r.Name = " "; }, {}, "category name is required"},
      {"negative sort order", [](CategorySave& r) { r.SortOrder = -1; }, {}, "the sort order must not be negative"},
      {"create after the largest sort order, retired included",
       [](CategorySave& r) { r.ID = "new", r.Create = true, r.Name = " Bakery "; },
       {"name"}, "", "new", "Bakery|-|9|-|-|0|1"},
      {"create with a sort order",
       [](CategorySave& r) { r.ID = "new", r.Create = true, r.Name = "Bakery", r.SortOrder = 2; },
       {"name", "sort_order"}, "", "new", "Bakery|-|2|-|-|0|1"},
      {"name clash in another case", [](CategorySave& r) { r.Name = "DRINKS"; }, {},
       "a category named DRINKS already exists"},
      {"a retired category may take an active one's name",
       [](CategorySave& r) { r.ID = "old", r.Name = "drinks"; },
       {"name"}, "", "old", "drinks|-|5|-|-|0|0"},
      {"parent is itself", [](CategorySave& r) { r.ParentID = "tea"; }, {}, "a category cannot be moved inside itself"},
      {"parent is a descendant", [](CategorySave& r) { r.ID = "food", r.ParentID = "soup"; }, {},
       "a category cannot be moved inside itself"},
      {"retired parent", [](CategorySave& r) { r.ParentID = "old"; }, {},
       "parent category old does not exist on this till or is deleted"},
      {"too deep with an active subcategory", [](CategorySave& r) { r.ID = "drinks", r.ParentID = "hot"; }, {},
       "categories cannot be nested deeper than 3 levels"},
      {"level 3 is allowed", [](CategorySave& r) { r.ParentID = "hot"; }, {"parent_id"}, "", "tea",
       "Tea|hot|4|-|-|0|1"},
      {"retired subcategories do not count", [](CategorySave& r) { r.ID = "snacks", r.ParentID = "hot"; },
       {"parent_id"}, "", "snacks", "Snacks|hot|7|-|-|0|1"},
      {"blank parent lifts to the top", [](CategorySave& r) { r.ParentID = " "; }, {"parent_id"}, "", "tea",
       "Tea|-|4|-|-|0|1"},
      {"bad colour", [](CategorySave& r) { r.Color = "slate"; }, {}, R"(colour "slate" is not one of the palette colours)"},
      {"bad icon", [](CategorySave& r) { r.Icon = "lucide"; }, {}, R"(icon "lucide" is not a valid icon id)"},
      {"unknown group", [](CategorySave& r) { r.GroupIDs = Strings{"g1", "gx"}; }, {}, "modifier group not found"},
      {"unknown station", [](CategorySave& r) { r.StationIDs = Strings{"kx"}; }, {}, "kitchen station not found"},
      {"every field in its order",
       [](CategorySave& r) {
         // Fields are set in the reverse of the reported order, to show that Changed does not
         // follow the request. ShowOnSaleScreen = false is expected as hidden 1 in the row.
         r.SortOrder = 11, r.StationIDs = Strings{"k1"}, r.GroupIDs = Strings{"g1"}, r.ShowOnSaleScreen = false,
         r.Icon = "lucide:cup-soda", r.Color = "#be185d", r.ParentID = "food", r.Name = "Tea & Coffee";
       },
       {"name", "parent_id", "color", "icon", "show_on_sale_screen", "modifier_group_ids", "station_ids", "sort_order"},
       "", "tea", "Tea & Coffee|food|11|#be185d|lucide:cup-soda|1|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new database and the seed again, so a save that succeeded cannot affect the
    // next case, such as the two that both create "new".
    fx_ = dbtest::FreshDB::MustMake();
    SetUp();
    // Taken after seeding, so the seed itself does not show up as a change.
    const std::string before = AllRows();
    CategorySave r;
    // Cases that set no id of their own act on tea, an active category at level 2 with nothing
    // below it.
    r.ID = "tea";
    c.req(r);
    auto res = Save(r);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->Changed, c.changed);
      EXPECT_EQ(Row(c.row_id), c.row);
    } else {
      ASSERT_FALSE(res);
      // Looks for the text anywhere in the message, so a prefix added by wrapping does not matter.
      EXPECT_NE(res.error().message().find(c.error), std::string::npos) << res.error();
      // The unknown group and station cases matter most here: they fail after the category row was
      // updated, so that update must be undone.
      EXPECT_EQ(ChangedSince(before), "");
    }
  }
}

TEST_F(WholeCategorySave, IconClearsALibraryTileButKeepsAPhoto) {
  std::string tile;
  // Takes the first library icon that has an id, so the test does not depend on a particular one
  // being present.
  for (const auto& icon : iconid::Library()) {
    if (!icon.ID.empty()) {
      tile = iconid::AssetPathForID(icon.ID).value_or("");
      break;
    }
  }
  ASSERT_FALSE(tile.empty());
  // Tea gets a path outside the icon library and food a library tile; the same icon is then saved
  // on both, so the path alone decides the outcome.
  Exec("UPDATE categories SET image_path = 'photos/tea.jpg' WHERE id = 'tea'");
  Exec("UPDATE categories SET image_path = ? WHERE id = 'food'", tile);
  for (std::string id : {"tea", "food"}) {
    CategorySave r;
    r.ID = id;
    r.Icon = "lucide:leaf";
    ASSERT_TRUE(Save(r));
  }
  EXPECT_EQ(Text("SELECT image_path FROM categories WHERE id = 'tea'"), "photos/tea.jpg");
  // The cleared path is stored as NULL, not as an empty string.
  EXPECT_EQ(Text("SELECT image_path FROM categories WHERE id = 'food'"), "<null>");
}

TEST_F(WholeCategorySave, RetirementMovesItemsAndLiftsSubcategories) {
  // Mid gets one active and one retired subcategory, to show that both are lifted and counted.
  Exec("INSERT INTO categories (id, name, parent_id, is_active) VALUES ('mid', 'Mid', 'food', 1), "
       "('a', 'A', 'mid', 1), ('b', 'B', 'mid', 0)");
  for (int i = 0; i < 5; ++i) MustCreate(Item(fmt::format("Item {}", i), 100, "mid"));
  Exec("INSERT INTO category_modifier_group_links (category_id, group_id) VALUES ('mid', 'g1')");
  Exec("INSERT INTO category_station_routes (category_id, station_id) VALUES ('mid', 'k1')");
  CategorySaveRepo repo;

  // The first row has a blank id and is refused before any read; the others fail on what is
  // stored. Moving to "a" covers a target below the category, "mid" the category itself.
  struct Refusal {
    std::string id, target, error;
  } refusals[] = {
      {"", "", "missing id"},
      {"nope", "", "category not found"},
      {"mid", "a", "the items cannot move to the category being deleted or one of its subcategories"},
      {"mid", "mid", "the items cannot move to the category being deleted or one of its subcategories"},
      {"mid", "old", "category old to move the items to does not exist on this till or is deleted"},
  };
  const std::string before = AllRows();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id + " -> " + r.target);
    auto res = repo.DeleteCategoryMoving(ctx_, DB(), r.id, r.target);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), r.error);
    EXPECT_EQ(ChangedSince(before), "");
  }

  // The spaces around the id check the trimming, and the blank target leaves the items
  // uncategorised.
  auto res = repo.DeleteCategoryMoving(ctx_, DB(), " mid ", "");
  ASSERT_TRUE(res) << res.error();
  // Five items moved and two subcategories lifted, the retired b included.
  EXPECT_EQ(*res, (CategoryDeleteResult{"Mid", false, 5, 2}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE category_id IS NULL"), 5);
  // Mid is still listed under food because retirement keeps its own parent; a and b have joined it
  // and hot.
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM categories WHERE parent_id = 'food' ORDER BY id)"),
            "a,b,hot,mid");
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = 'mid'"), 0);
  // Mid held the one link in each table, so both must now be empty.
  EXPECT_EQ(Int("SELECT (SELECT COUNT(*) FROM category_modifier_group_links) + "
                "(SELECT COUNT(*) FROM category_station_routes)"),
            0);

  // A new snapshot, since the retirement above changed rows. The second call names tea, a valid
  // target, and still must write nothing.
  const std::string retired = AllRows();
  auto again = repo.DeleteCategoryMoving(ctx_, DB(), "mid", "tea");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->AlreadyDeleted);
  EXPECT_EQ(ChangedSince(retired), "");

  // With a target, the items follow it.
  MustCreate(Item("Scone", 100, "tea"));
  // Hot lies in another branch than tea, so it is allowed as a target.
  auto moved = repo.DeleteCategoryMoving(ctx_, DB(), "tea", "hot");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->MovedItems, 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE category_id = 'hot'"), 1);
}

TEST(CategoryTree, SubtreeHeightCountsActiveLevelsAndEndsOnALoop) {
  // a > b > c is an active chain; d is retired under a and hides the active e; x and y are each
  // other's parent.
  categoryTree tree{{"a", {"", true}},  {"b", {"a", true}}, {"c", {"b", true}},
                    {"d", {"a", false}}, {"e", {"d", true}}, {"x", {"y", true}}, {"y", {"x", true}}};
  // b is level 1 and c level 2; d and e add nothing.
  EXPECT_EQ(subtreeHeight(tree, "a"), 2);
  EXPECT_EQ(subtreeHeight(tree, "c"), 0);
  // y is level 1, and its child x is the starting point, already seen, so the count stops there.
  EXPECT_EQ(subtreeHeight(tree, "x"), 1);
}

}  // namespace
}  // namespace cv::catalog
