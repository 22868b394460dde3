/*
 * Checks how categories and buttons held in plain structs become groups, tiles, colours and
 * pictures, with no database involved. Cat and Btn build the input, while Shape and Tiles flatten
 * a result into a short string, so that a table row can state a whole expected tree. The table
 * tests run their rows in one loop and print enough of a row to tell which one failed. The
 * thumbnail test replaces a file check shared by the whole process and clears it again at its end.
 */
#include "internal/tilegrid/buttons.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::tilegrid {
namespace {

using catalog::CategoryNode;

// The name is derived from the id, so Cat("a") is called "name-a", which the AncestorName check
// relies on. An empty parent makes a top-level category.
CategoryNode Cat(std::string id, std::string parent = "", bool hidden = false) {
  return CategoryNode{.ID = id, .Name = "name-" + id, .ParentID = std::move(parent), .IsActive = true,
                      .SellScreenHidden = hidden};
}

// The label equals the item id unless a test changes it, which is how the filter test tells a
// rearranged button from a plain one. An empty cat leaves the button without a category.
Button Btn(std::string item, std::string cat = "", bool quick = false, bool hidden = false) {
  return Button{.Label = item, .Code = "code-" + item, .ItemID = item, .CategoryID = std::move(cat),
                .QuickButton = quick, .Hidden = hidden};
}

// "id[child,child]" for a tree of groups, with the buttons' items and positions.
std::string Shape(const std::vector<CategoryGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    // Each recursive call has its own out, so the space separates siblings only and never follows
    // an opening bracket.
    if (!out.empty()) out += " ";
    out += g.ID.empty() ? "-" : g.ID;
    out += "(";
    for (size_t i = 0; i < g.Buttons.size(); ++i) {
      if (i) out += ",";
      out += g.Buttons[i].ItemID + "@" + std::to_string(g.Buttons[i].Pos);
    }
    out += ")";
    if (!g.Children.empty()) out += "[" + Shape(g.Children) + "]";
  }
  return out;
}

// Pos is the button's index in the whole input, not in its group: y is the second button given, so
// it reads y@1 although it is the first in b.
TEST(BuildCategoryGroups, NestsPlacesDropsAndPrunes) {
  struct Case {
    std::string name;
    std::vector<CategoryNode> cats;
    std::vector<Button> buttons;
    // Counts of visible items by category id. With {a: 2} and no buttons at all, a stays as "a()"
    // while b, which has no count, is pruned.
    std::map<std::string, int64_t> counts;
    std::string want;
  } cases[] = {
      {"nested button keeps its global position",
       {Cat("a"), Cat("b", "a")},
       {Btn("x", "a"), Btn("y", "b"), Btn("z")},
       {},
       "a(x@0)[b(y@1)] -(z@2)"},
      {"a category that is its own parent is top-level", {Cat("a", "a")}, {Btn("x", "a")}, {}, "a(x@0)"},
      {"two categories naming each other are both top-level",
       {Cat("a", "b"), Cat("b", "a")},
       {Btn("x", "a"), Btn("y", "b")},
       {},
       "a(x@0) b(y@1)"},
      {"an unlisted parent makes a top-level category", {Cat("a", "gone")}, {Btn("x", "a")}, {}, "a(x@0)"},
      {"a button of an unlisted category is uncategorised", {Cat("a")}, {Btn("x", "gone")}, {}, "-(x@0)"},
      {"an implicit tile of a hidden category leaves the grid", {Cat("a", "", true)}, {Btn("x", "a")}, {}, ""},
      {"a quick button under a hidden ancestor is uncategorised",
       {Cat("a", "", true), Cat("b", "a")},
       {Btn("q", "b", true), Btn("x", "b")},
       {},
       "-(q@0)"},
      {"an empty category survives on its visible item count", {Cat("a"), Cat("b")}, {}, {{"a", 2}}, "a()"},
      {"a category with only hidden buttons survives", {Cat("a")}, {Btn("x", "a", false, true)}, {}, "a(x@0)"},
  };
  for (const auto& c : cases) {
    auto groups = BuildCategoryGroups(c.buttons, c.cats, &c.counts);
    EXPECT_EQ(Shape(groups), c.want) << c.name;
  }
}

TEST(BuildCategoryGroups, FlagsAncestorsAndTheUncategorisedBucket) {
  std::vector<CategoryNode> cats{Cat("a"), Cat("b", "a"), Cat("c")};
  std::map<std::string, int64_t> counts{{"c", 2}};
  // x sits in b under a, c has two counted items but no button, and h is hidden without a
  // category. That gives three top-level groups in the order a, c, bucket.
  auto groups = BuildCategoryGroups({Btn("x", "b"), Btn("h", "", false, true)}, cats, &counts);
  // Fatal, because the lines below index up to groups[2].
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_TRUE(groups[0].HasButtons);  // through its child
  EXPECT_EQ(groups[0].Children[0].AncestorName, "name-a");
  EXPECT_EQ(groups[0].AncestorName, "");
  // The two flags have different sources: c has no button, yet its count of 2 is enough to make it
  // visible.
  EXPECT_FALSE(groups[1].HasButtons);
  EXPECT_TRUE(groups[1].HasVisible);
  // The bucket is last, greyed, and with only hidden tiles both its flags are off.
  EXPECT_EQ(groups[2].ID, "");
  // An empty id alone would get #DB2777 from the palette, so the bucket has to be given its grey
  // explicitly.
  EXPECT_EQ(groups[2].Color, "#64748B");
  EXPECT_FALSE(groups[2].HasButtons);
  EXPECT_FALSE(groups[2].HasVisible);

  // Passing false to stampLocked is what leaves the buttons locked, whereas stampEditing sets its
  // flag to the value it is given. Both must reach buttons in child groups, so the check looks at
  // x inside b.
  stampLocked(groups, false);
  stampEditing(groups, true);
  EXPECT_TRUE(groups[0].Children[0].Buttons[0].Locked);
  EXPECT_TRUE(groups[0].Children[0].Buttons[0].Editing);
  auto per = countButtonsPerCategory(groups);
  EXPECT_EQ(per["b"], 1);
  EXPECT_EQ(per["a"], 0);  // descendants count under their own id
}

// An explicit colour counts only as # and six hex digits, and keeps its letter case, as #aBcDeF
// shows. The short #123, the word red and #12345g all fall back to the palette, where the id alone
// decides: abc lands on #D97706 each time.
TEST(CategoryColor, ExplicitHexOrPaletteByIdHash) {
  struct Case {
    std::string id, color, want;
  } cases[] = {
      {"", "", "#DB2777"},          {"abc", "", "#D97706"},      {"abc", "#123", "#D97706"},
      {"abc", "red", "#D97706"},    {"abc", "#aBcDeF", "#aBcDeF"}, {"abc", "#12345g", "#D97706"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveCategoryColor({.ID = c.id, .Color = c.color}), c.want) << c.id << " " << c.color;
  }
}

TEST(Thumbnails, PhotosIconsAndTheServedTree) {
  SetServedFileCheck([](std::string_view p) { return p == "/public/uploads/cat.png" || p.find("category-icons") != std::string_view::npos; });
  // An item's photo comes back as it is, although the check above would say no to it; a category's
  // picture has to pass.
  EXPECT_EQ(ItemThumb("/data/photo.jpg", "lucide:coffee"), "/data/photo.jpg");
  EXPECT_EQ(ItemThumb("", "lucide:coffee"), "/public/assets/category-icons/coffee.svg");
  // The check accepts any icon path, so the fallback to tag.svg for an unknown icon name does not
  // come from it.
  EXPECT_EQ(ItemThumb("", "lucide:nope"), "/public/assets/category-icons/tag.svg");
  EXPECT_EQ(ItemThumb("", ""), "");
  // A library picture stored as the path is the icon; the record's own icon wins.
  EXPECT_EQ(ItemThumb("/public/assets/category-icons/coffee.svg", "lucide:beer"),
            "/public/assets/category-icons/beer.svg");
  EXPECT_EQ(CategoryThumb("/public/uploads/cat.png", "lucide:coffee"), "/public/uploads/cat.png");
  EXPECT_EQ(CategoryThumb("/public/uploads/missing.png", "lucide:coffee"), "/public/assets/category-icons/coffee.svg");
  // Neither this path nor the next is accepted, and there is no icon to fall back on, so the
  // answer is empty rather than a default picture.
  EXPECT_EQ(CategoryThumb("/public/../etc/passwd", ""), "");
  EXPECT_EQ(CategoryThumb("/elsewhere/cat.png", ""), "");
  EXPECT_EQ(CategoryThumb("/public/assets/category-icons/coffee.svg", ""), "/public/assets/category-icons/coffee.svg");
  SetServedFileCheck(nullptr);
}

TEST(CategoryFilters, SubtreesBucketAndQuickButtonsFirst) {
  std::vector<CategoryNode> cats{Cat("a"), Cat("b", "a"), Cat("c")};
  std::vector<Button> all{Btn("x", "a"), Btn("y", "b"), Btn("z", "c"), Btn("u"), Btn("v", "gone")};
  auto items = [](const std::vector<Button>& v) {
    std::string s;
    for (const auto& b : v) s += b.ItemID;
    return s;
  };
  EXPECT_EQ(items(filterButtonsInCategory(all, cats, "a")), "xy");
  EXPECT_EQ(items(filterButtonsInCategory(all, cats, "b")), "y");
  // The bucket takes both u, which has no category, and v, whose category is not listed. Asking
  // for that unlisted id by name finds nothing, even though v carries it.
  EXPECT_EQ(items(filterButtonsInCategory(all, cats, "")), "uv");
  EXPECT_EQ(items(filterButtonsInCategory(all, cats, "gone")), "");

  Button arranged = Btn("y", "b", true);
  arranged.Label = "own label";
  // q names category a but is absent from the filtered list, and that list decides what stays. y
  // stands here twice: the first copy wins, and x follows as the remaining button.
  std::vector<Button> grid{Btn("q", "a", true), arranged, Btn("y", "b", true)};
  auto merged = quickButtonsFirst(grid, filterButtonsInCategory(all, cats, "a"));
  EXPECT_EQ(items(merged), "yx");  // q is not in the category; y once, with its own label
  EXPECT_EQ(merged[0].Label, "own label");
}

TEST(CategoryTiles, CountTheWholeSubtreeWithTheBucketLast) {
  std::vector<CategoryNode> cats{Cat("a"), Cat("b", "a")};
  auto tiles = BuildCategoryTiles({Btn("x", "a"), Btn("y", "b"), Btn("z")}, cats);
  ASSERT_EQ(tiles.size(), 2u);
  // x in a and y in its child b make 2. b gets no tile of its own, and z goes to the bucket.
  EXPECT_EQ(tiles[0].ItemCount, 2);
  EXPECT_EQ(tiles[1].ID, "");
  EXPECT_EQ(tiles[1].ItemCount, 1);
}

// "id:count" per tile; with style, each tile's name, colour and picture too.
std::string Tiles(const std::vector<CategoryTileVM>& tiles, bool style) {
  std::string out;
  for (const auto& t : tiles) {
    if (!out.empty()) out += " ";
    out += (t.ID.empty() ? "-" : t.ID) + ":" + std::to_string(t.ItemCount);
    if (style) out += "/" + t.Name + "/" + t.Color + "/" + t.ImageURL;
  }
  return out;
}

// The tiles drawn from each category's count of shown items are the tiles
// drawn from the items themselves, whatever the tree.
TEST(CategoryTiles, FromCountsAsFromTheItems) {
  struct Case {
    std::string name;
    std::vector<CategoryNode> cats;
    std::vector<Button> shown;
    std::string want;
  } cases[] = {
      {"nested counts go to the top tile, the bucket last",
       {Cat("a"), Cat("b", "a"), Cat("c")},
       {Btn("x", "a"), Btn("y", "b"), Btn("y2", "b"), Btn("z"), Btn("w", "c")},
       "a:3 c:1 -:1"},
      {"a hidden category takes its subtree with it",
       {Cat("a", "", true), Cat("b", "a"), Cat("c"), Cat("d", "c", true)},
       {Btn("x", "a"), Btn("y", "b"), Btn("w", "c"), Btn("v", "d")},
       "c:1"},
      {"an unlisted category and none at all share the bucket",
       {Cat("a")},
       {Btn("x", "gone"), Btn("y", ""), Btn("z", "a")},
       "a:1 -:2"},
      {"a loop and a self-parent stay at the top",
       {Cat("a", "b"), Cat("b", "a"), Cat("s", "s")},
       {Btn("x", "a"), Btn("y", "b"), Btn("z", "s")},
       "a:1 b:1 s:1"},
      {"an empty subtree makes no tile", {Cat("a"), Cat("b", "a"), Cat("c", "b")}, {}, ""},
      {"a shown grandchild keeps its empty ancestors", {Cat("a"), Cat("b", "a"), Cat("c", "b")}, {Btn("x", "c")},
       "a:1"},
  };
  for (const auto& c : cases) {
    std::map<std::string, int64_t> counts;
    // Counts are keyed by the raw category id, so "gone" and the empty id are separate entries
    // here; adding them into one bucket tile, as in "a:1 -:2", is left to
    // BuildCategoryTilesFromCounts.
    for (const auto& b : c.shown) ++counts[b.CategoryID];
    auto from_items = BuildCategoryTiles(c.shown, c.cats);
    auto from_counts = BuildCategoryTilesFromCounts(counts, c.cats);
    EXPECT_EQ(Tiles(from_counts, false), c.want) << c.name;
    // The table pins ids and counts only. Names, colours and pictures are compared between the two
    // builders instead, so a change to just one of them fails here.
    EXPECT_EQ(Tiles(from_counts, true), Tiles(from_items, true)) << c.name;
  }
}

TEST(SearchResult, AddValsPrefersTheBarcodeAndEscapes) {
  SearchResult r{.ItemID = "i1", .Name = "Tea \"large\"", .Barcode = "", .SKU = "T-1"};
  // Parsed before comparing, so key order and spacing do not matter, while an unescaped quote in
  // the name would make the parse itself fail.
  auto j = nlohmann::json::parse(r.AddVals());
  EXPECT_EQ(j, (nlohmann::json{{"code", "T-1"}, {"itemId", "i1"}, {"label", "Tea \"large\""}}));
  // The SKU is still set, so this shows the barcode winning over it, not merely filling a gap.
  r.Barcode = "4006381333931";
  EXPECT_EQ(nlohmann::json::parse(r.AddVals())["code"], "4006381333931");
}

}  // namespace
}  // namespace cv::tilegrid
