#include "internal/tilegrid/button_store.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/search_fold.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace cv::tilegrid {
namespace {

class ButtonStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Apple (a barcode), Bread (SKU only), Cheese (nothing), Hidden, Gone.
    Exec(R"(INSERT INTO items (id, sku, name, base_price, is_active, sell_screen_hidden, sell_screen_removed) VALUES
      ('apple', 'APL', 'Apple', 100, 1, 0, 0),
      ('bread', 'BRD', 'Bread', 200, 1, 0, 0),
      ('cheese', NULL, 'Cheese', 300, 1, 0, 0),
      ('hidden', 'HID', 'Hidden', 400, 1, 1, 0),
      ('gone', 'GON', 'Gone', 500, 1, 0, 1),
      ('old', 'OLD', 'Old', 600, 0, 0, 0))");
    Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('4006381333931', 'apple', 1)");
  }
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  static std::string Codes(const std::vector<Button>& v) {
    std::string s;
    for (const auto& b : v) s += (s.empty() ? "" : " ") + b.Code + (b.Hidden ? "(h)" : "") + (b.QuickButton ? "*" : "");
    return s;
  }
  std::string Rows() {
    auto rows = fx_->db().Query(ctx_, "SELECT barcode, sort_order FROM shortcut_buttons ORDER BY sort_order, barcode");
    std::string s;
    while (rows && rows->Next()) {
      std::string code;
      int64_t order = 0;
      EXPECT_TRUE(rows->Scan(code, order));
      s += (s.empty() ? "" : " ") + code + "=" + std::to_string(order);
    }
    return s;
  }

  // A tree with a nested category, a cycle, a category hidden from the sale
  // screen, a retired one and a child of it; items with barcodes, pictures,
  // variants, modifiers, a price in force, two of one name, hidden and
  // removed ones; quick buttons (one item's twice, a hidden item's, one with
  // a label of its own).
  void SeedCategoryTree() {
    Exec("INSERT INTO categories (id, name, parent_id, is_active, sell_screen_hidden) VALUES "
         "('drinks', 'Drinks', NULL, 1, 0), ('hot', 'Hot', 'drinks', 1, 0), ('loop1', 'Loop 1', 'loop2', 1, 0), "
         "('loop2', 'Loop 2', 'loop1', 1, 0), ('staff', 'Staff', NULL, 1, 1), ('old', 'Old', NULL, 0, 0), "
         "('orphan', 'Orphan', 'old', 1, 0)");
    Exec(R"(INSERT INTO items (id, sku, name, base_price, is_active, category_id, color, icon, is_weighed,
        sell_screen_hidden, sell_screen_removed) VALUES
        ('cola', 'COLA', 'Zesty cola', 150, 1, 'drinks', '#dc2626', NULL, 0, 0, 0),
        ('tea', NULL, 'Tea', 120, 1, 'hot', NULL, 'lucide:coffee', 0, 0, 0),
        ('latte', 'LAT', 'Latte', 300, 1, 'hot', NULL, NULL, 0, 0, 0),
        ('a-latte', 'ALT', 'Latte', 310, 1, 'hot', NULL, NULL, 0, 0, 0),
        ('mocha', 'MOC', 'Mocha', 320, 1, 'hot', NULL, NULL, 0, 1, 0),
        ('juice', 'JUI', 'Juice', 200, 1, 'drinks', NULL, NULL, 0, 0, 1),
        ('water', 'WAT', 'Water', 90, 1, 'drinks', NULL, NULL, 0, 0, 0),
        ('soda', 'SOD', 'Soda', 95, 0, 'drinks', NULL, NULL, 0, 0, 0),
        ('ring', 'RNG', 'Ring', 10, 1, 'loop1', NULL, NULL, 0, 0, 0),
        ('meal', 'MEA', 'Meal', 500, 1, 'staff', NULL, NULL, 0, 0, 0),
        ('relic', 'REL', 'Relic', 70, 1, 'old', NULL, NULL, 0, 0, 0),
        ('stray', 'STR', 'Stray', 80, 1, 'orphan', NULL, NULL, 0, 0, 0),
        ('figs', 'FIG', 'Apricots', 450, 1, NULL, NULL, 'lucide:apple', 1, 0, 0))");
    Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('5000112637922', 'cola', 1), "
         "('4006381333962', 'cola', 0), "
         "('4006381333948', 'latte', 1), ('12345', 'water', 1)");
    Exec("INSERT INTO item_images (id, item_id, role, path) VALUES ('im1', 'latte', 'thumbnail', '/public/x/latte.jpg'), "
         "('im2', 'water', 'thumbnail', '/public/x/water.jpg')");
    Exec("INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('v1', 'latte', 'LAT-L', 'Large', 350)");
    Exec("INSERT INTO price_history (id, item_id, price, starts_at) VALUES ('ph1', 'tea', 110, datetime('now', '-1 day'))");
    Exec("INSERT INTO item_modifier_groups (id, name) VALUES ('milk', 'Milk')");
    Exec("INSERT INTO item_modifier_options (id, group_id, name) VALUES ('oat', 'milk', 'Oat')");
    Exec("INSERT INTO item_modifier_group_links (item_id, group_id) VALUES ('tea', 'milk')");
    // Water twice (its first row is its tile), tea under its own label, the
    // hidden mocha, and the meal of the hidden category.
    Exec("INSERT INTO shortcut_buttons (barcode, item_id, label, sort_order) VALUES ('W1', 'water', 'Still water', 0), "
         "('W2', 'water', 'Water again', 1), ('T1', 'tea', 'Green tea', 2), ('MOC', 'mocha', '', 3), "
         "('MEA', 'meal', '', 4), ('APL', 'apple', '', 5)");
  }

  // The whole grid as the sale screen loads it, to compare pages with.
  struct WholeGrid {
    std::vector<Button> Grid;       // quick buttons, then every other item
    std::vector<Button> Shown;      // every item, hidden ones left out
    std::vector<Button> ShownGrid;  // the grid, hidden ones left out
    std::vector<catalog::CategoryNode> Categories;
    // A category's tiles as the whole grid lists them: its quick buttons
    // first, then its other items.
    std::vector<Button> Category(const std::string& id) const {
      return quickButtonsFirst(filterButtonsInCategory(ShownGrid, Categories, id),
                               filterButtonsInCategory(Shown, Categories, id));
    }
    // The same with the hidden tiles, as the designer's copy lists them.
    std::vector<Button> Every;  // every item, hidden ones too
    std::vector<Button> CategoryWithHidden(const std::string& id) const {
      return quickButtonsFirst(filterButtonsInCategory(Grid, Categories, id),
                               filterButtonsInCategory(Every, Categories, id));
    }
  };
  WholeGrid LoadWholeGrid() {
    WholeGrid w;
    auto all = store_.loadAllActive(ctx_);
    if (!all) {
      ADD_FAILURE() << all.error();
      return w;
    }
    auto grid = store_.loadWith(ctx_, all->Buttons);
    auto categories = store_.LoadCategories(ctx_);
    if (!grid || !categories) {
      ADD_FAILURE() << (grid ? categories.error() : grid.error());
      return w;
    }
    w.Grid = grid->Buttons;
    w.Categories = std::move(*categories);
    w.Every = all->Buttons;
    for (const auto& b : all->Buttons) if (!b.Hidden) w.Shown.push_back(b);
    for (const auto& b : grid->Buttons) if (!b.Hidden) w.ShownGrid.push_back(b);
    return w;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  std::vector<std::string> warnings_;
  ButtonStore store_{fx_->db(), {.Warn = [this](std::string_view w) { warnings_.emplace_back(w); }}};
};

TEST(TileCode, BarcodeOfAnEnabledSymbologyElseSKUElseItem) {
  std::vector<std::string> ean{"EAN13"};
  struct Case {
    std::vector<std::string> barcodes;
    std::string sku, want;
  } cases[] = {
      {{"4006381333931"}, "S", "4006381333931"},
      {{"4006381333932"}, "S", "S"},  // bad check digit: no enabled symbology takes it
      {{"", "4006381333931"}, "S", "S"},
      {{}, "S", "S"},
      {{}, "", "item:i1"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvableTileCode(c.barcodes, c.sku, "i1", ean), c.want) << c.want;
  EXPECT_EQ(resolvableTileCode({"4006381333931"}, "", "i1", {}), "item:i1") << "nothing enabled";
}

TEST_F(ButtonStoreTest, ExplicitRowsFirstThenEveryOtherItemByName) {
  Exec("INSERT INTO shortcut_buttons (barcode, item_id, label, sort_order) VALUES ('BRD', 'bread', '', 0), "
       "('X-CHEESE', 'cheese', 'Cheddar', 1), ('GON', 'gone', 'Gone', 2)");
  auto grid = store_.Load();
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_EQ(Codes(*grid), "BRD* X-CHEESE* 4006381333931 HID(h)");
  EXPECT_EQ((*grid)[0].Label, "Bread") << "an empty label shows the item's name";
  EXPECT_EQ((*grid)[1].Label, "Cheddar");
  EXPECT_EQ((*grid)[1].Price, 300);

  auto all = store_.LoadAllActive(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(Codes(*all), "4006381333931 BRD item:cheese") << "hidden and removed items are not implicit tiles";
  EXPECT_TRUE(warnings_.empty());
}

// A tile knows its item is sold by weight whichever way it was loaded: an
// arranged button, an implicit one or a search hit.
TEST_F(ButtonStoreTest, TilesOfWeighedItemsSaySo) {
  Exec("UPDATE items SET is_weighed = 1 WHERE id IN ('apple', 'cheese')");
  Exec("INSERT INTO shortcut_buttons (barcode, item_id, label, sort_order) VALUES ('X-CHEESE', 'cheese', 'Cheddar', 0)");
  auto weighed = [](const std::vector<Button>& v) {
    std::string s;
    for (const auto& b : v) s += (s.empty() ? "" : " ") + b.ItemID + (b.Weighed ? "(kg)" : "");
    return s;
  };
  auto grid = store_.Load();
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_EQ(weighed(*grid), "cheese(kg) apple(kg) bread hidden");
  auto hits = store_.SearchSellable(ctx_, "e", 10);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_NE(weighed(*hits).find("cheese(kg)"), std::string::npos) << weighed(*hits);
  EXPECT_NE(weighed(*hits).find("apple(kg)"), std::string::npos) << weighed(*hits);
  EXPECT_EQ(weighed(*hits).find("bread(kg)"), std::string::npos) << weighed(*hits);
  EXPECT_TRUE(warnings_.empty());
}

// A category's popup read a page at a time lists, page after page, what the
// whole grid lists for that category: its quick buttons first (an item's
// first row under its own label), then its other items by name (then id),
// each drawn as the grid draws it.
TEST_F(ButtonStoreTest, ACategoryPageByPageIsTheWholeGridsCategory) {
  SeedCategoryTree();
  const WholeGrid w = LoadWholeGrid();
  for (std::string id : {"drinks", "hot", "", "loop1", "loop2", "staff", "old", "orphan", "nope"}) {
    std::vector<Button> whole = w.Category(id);
    for (std::string filter : {"", "  WATER ", "te", "zzz"}) {
      std::vector<Button> want;
      for (const auto& b : whole) {
        if (db::SearchFold(b.Label).find(db::SearchFold(TrimSpace(filter))) != std::string::npos) want.push_back(b);
      }
      for (size_t size : {size_t{1}, size_t{2}, size_t{200}}) {
        std::vector<Button> got;
        for (size_t offset = 0;; offset += size) {
          auto page = store_.LoadCategoryPage(ctx_, id, filter, offset, size);
          ASSERT_TRUE(page) << page.error();
          EXPECT_FALSE(page->Degraded);
          EXPECT_LE(page->Buttons.size(), size);
          got.insert(got.end(), page->Buttons.begin(), page->Buttons.end());
          if (!page->HasMore) break;
          ASSERT_LT(offset, size_t{50}) << "pages without an end";
        }
        EXPECT_EQ(Codes(got), Codes(want)) << "category '" << id << "' filter '" << filter << "' by " << size;
        EXPECT_EQ(got, want) << "category '" << id << "' filter '" << filter << "' by " << size;
      }
    }
    // The designer's copy: the same tiles with the hidden ones in their places.
    const std::vector<Button> with_hidden = w.CategoryWithHidden(id);
    for (size_t size : {size_t{1}, size_t{2}, size_t{200}}) {
      std::vector<Button> got;
      for (size_t offset = 0;; offset += size) {
        auto page = store_.LoadDesignerPage(ctx_, id, offset, size);
        ASSERT_TRUE(page) << page.error();
        EXPECT_LE(page->Buttons.size(), size);
        got.insert(got.end(), page->Buttons.begin(), page->Buttons.end());
        if (!page->HasMore) break;
        ASSERT_LT(offset, size_t{50}) << "pages without an end";
      }
      EXPECT_EQ(Codes(got), Codes(with_hidden)) << "designer, category '" << id << "' by " << size;
      EXPECT_EQ(got, with_hidden) << "designer, category '" << id << "' by " << size;
    }
  }
  EXPECT_TRUE(warnings_.empty());
}

// The all-items grid read a page at a time lists, page after page, what the
// whole grid's list gives it: under "All" every shown item under its own
// name, by name (then id), quick buttons' items too; under a category's chip
// the category's tiles as its popup lists them, each carrying its place on
// the whole grid (hidden tiles, which hold a place there, counted).
TEST_F(ButtonStoreTest, TheAllItemsGridPageByPageIsTheWholeGrid) {
  SeedCategoryTree();
  const WholeGrid w = LoadWholeGrid();
  // An item's tile on the whole grid: its first.
  auto place = [&](const Button& b) {
    for (size_t i = 0; i < w.Grid.size(); ++i) {
      if (w.Grid[i].ItemID == b.ItemID) return static_cast<int64_t>(i);
    }
    ADD_FAILURE() << b.ItemID << " is not on the grid";
    return int64_t{-1};
  };

  for (std::optional<std::string> chip : std::initializer_list<std::optional<std::string>>{
           std::nullopt, "drinks", "hot", "", "loop1", "staff", "old", "orphan", "nope"}) {
    const std::string name = chip ? "'" + *chip + "'" : "All";
    std::vector<Button> want = chip ? w.Category(*chip) : w.Shown;
    std::vector<int64_t> want_places;
    if (chip) {
      for (const auto& b : want) want_places.push_back(place(b));
    }
    for (size_t size : {size_t{1}, size_t{2}, size_t{200}}) {
      std::vector<Button> got;
      std::vector<int64_t> got_places;
      for (size_t offset = 0;; offset += size) {
        auto page = store_.LoadAllItemsPage(ctx_, chip, offset, size);
        ASSERT_TRUE(page) << page.error();
        EXPECT_FALSE(page->Degraded);
        EXPECT_LE(page->Buttons.size(), size);
        got.insert(got.end(), page->Buttons.begin(), page->Buttons.end());
        got_places.insert(got_places.end(), page->Positions.begin(), page->Positions.end());
        if (!page->HasMore) break;
        ASSERT_LT(offset, size_t{50}) << "pages without an end";
      }
      EXPECT_EQ(Codes(got), Codes(want)) << name << " by " << size;
      EXPECT_EQ(got, want) << name << " by " << size;
      EXPECT_EQ(got_places, want_places) << name << " by " << size;
    }
  }
  auto past = store_.LoadAllItemsPage(ctx_, std::nullopt, w.Shown.size(), 200);
  ASSERT_TRUE(past) << past.error();
  EXPECT_TRUE(past->Buttons.empty());
  EXPECT_FALSE(past->HasMore);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ButtonStoreTest, AFailedEnrichmentFallsBackAndMarksTheLoadDegraded) {
  Exec("ALTER TABLE item_barcodes RENAME TO item_barcodes_gone");
  auto all = store_.loadAllActive(ctx_);
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->Degraded);
  EXPECT_EQ(all->Buttons.front().Code, "APL") << "the tile falls back to its SKU";
  ASSERT_FALSE(warnings_.empty());
  EXPECT_NE(warnings_.front().find("barcodes failed"), std::string::npos) << warnings_.front();

  // A category's page the same way: its tiles without the variants' badge,
  // marked so that nobody keeps it.
  warnings_.clear();
  Exec("ALTER TABLE item_barcodes_gone RENAME TO item_barcodes");
  Exec("INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('v1', 'bread', 'BRD-L', 'Large', 250)");
  Exec("ALTER TABLE item_variants RENAME TO item_variants_gone");
  auto page = store_.LoadCategoryPage(ctx_, "", "", 0, 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->Degraded);
  EXPECT_EQ(Codes(page->Buttons), "4006381333931 BRD item:cheese");
  EXPECT_FALSE(page->Buttons[1].HasVariants);
  ASSERT_FALSE(warnings_.empty());
  EXPECT_NE(warnings_.front().find("items-with-variants failed"), std::string::npos) << warnings_.front();
}

TEST_F(ButtonStoreTest, ReorderMaterialisesImplicitTilesUpToTheLastChange) {
  // Grid: 4006381333931 BRD item:cheese HID; moving cheese first changes slots 0..2.
  ASSERT_TRUE(store_.UpdateOrder(ctx_, {"item:cheese", "4006381333931", "BRD", "HID"}));
  EXPECT_EQ(Rows(), "item:cheese=0 4006381333931=1 BRD=2");
  auto grid = store_.Load();
  ASSERT_TRUE(grid);
  EXPECT_EQ(Codes(*grid), "item:cheese* 4006381333931* BRD* HID(h)");

  // The same order again writes nothing new.
  ASSERT_TRUE(store_.UpdateOrder(ctx_, {"item:cheese", "4006381333931", "BRD", "HID"}));
  EXPECT_EQ(Rows(), "item:cheese=0 4006381333931=1 BRD=2");
}

TEST_F(ButtonStoreTest, ReorderRefusesAMoveOfASharedCodeButNotOneBehindTheChange) {
  // One item's barcode is another's SKU: both tiles send the same code, last in the grid.
  Exec("INSERT INTO items (id, sku, name, base_price, is_active) VALUES ('z1', NULL, 'Zed one', 1, 1), "
       "('z2', '5000112637922', 'Zed two', 1, 1)");
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('5000112637922', 'z1', 1)");
  auto grid = store_.Load();
  ASSERT_TRUE(grid);
  ASSERT_EQ(Codes(*grid), "4006381333931 BRD item:cheese HID(h) 5000112637922 5000112637922");

  auto st = store_.UpdateOrder(ctx_, {"5000112637922", "4006381333931", "BRD", "item:cheese", "HID", "5000112637922"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSharedTileCode));
  const auto* shared = As<sharedLayoutCodeError>(st.error());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->code, "5000112637922");
  EXPECT_EQ(Rows(), "") << "nothing written";

  ASSERT_TRUE(store_.UpdateOrder(ctx_, {"BRD", "4006381333931", "item:cheese", "HID", "5000112637922", "5000112637922"}));
  EXPECT_EQ(Rows(), "BRD=0 4006381333931=1");
}

TEST_F(ButtonStoreTest, SubsetReorderKeepsOtherTilesInTheirSlots) {
  auto st = store_.UpdateOrderSubset(ctx_, {"nope", "also-nope"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoKnownQuickButtonCodes));

  ASSERT_TRUE(store_.UpdateOrderSubset(ctx_, {"item:cheese", "nope", "4006381333931", "item:cheese"}));
  auto grid = store_.Load();
  ASSERT_TRUE(grid);
  EXPECT_EQ(Codes(*grid), "item:cheese* BRD* 4006381333931* HID(h)");
}

TEST_F(ButtonStoreTest, RedealWritesTheSubsetIntoItsOwnSlots) {
  std::vector<Button> grid{{.Code = "a"}, {.Code = "b"}, {.Code = "c"}, {.Code = "d"}};
  EXPECT_EQ(redealIntoSlots(grid, {"d", "x", "b", "d"}), (std::vector<std::string>{"a", "d", "c", "b"}));
  EXPECT_EQ(redealIntoSlots(grid, {"x"}), std::nullopt);
}

TEST_F(ButtonStoreTest, CategoryOrderReordersOneCategoryOnly) {
  Exec("INSERT INTO categories (id, name) VALUES ('food', 'Food')");
  Exec("UPDATE items SET category_id = 'food' WHERE id IN ('apple', 'cheese')");
  auto same = store_.UpdateCategoryOrder(ctx_, "food", {"apple", "cheese"});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->Applied, 2);
  EXPECT_FALSE(same->Changed);
  EXPECT_EQ(Rows(), "");

  auto none = store_.UpdateCategoryOrder(ctx_, "food", {"bread"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoCategoryTiles));

  auto moved = store_.UpdateCategoryOrder(ctx_, "food", {"cheese"});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->Changed);
  auto grid = store_.Load();
  ASSERT_TRUE(grid);
  EXPECT_EQ(Codes(*grid), "item:cheese* BRD* 4006381333931* HID(h)");
}

TEST_F(ButtonStoreTest, TilePositionsCountHiddenItemsButNotRemovedOnes) {
  Exec("INSERT INTO shortcut_buttons (barcode, item_id, label, sort_order) VALUES ('X', 'cheese', '', 0)");
  auto pos = store_.TilePositions(ctx_);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (std::map<std::string, int64_t>{{"cheese", 0}, {"apple", 1}, {"bread", 2}, {"hidden", 3}}));
}

TEST_F(ButtonStoreTest, AddChecksItsCodeAndRemoveItsArguments) {
  EXPECT_TRUE(Is(store_.Add({.Label = " ", .ItemID = "apple"}).error(), ErrButtonLabelItemRequired));
  ASSERT_TRUE(store_.Add({.Label = " Apple ", .ItemID = "apple"}));
  EXPECT_EQ(Rows(), "item:apple=0");
  // Adding again relabels the item's row.
  ASSERT_TRUE(store_.Add({.Label = "Green apple", .Code = "4006381333931", .ItemID = "apple"}));
  EXPECT_EQ(Rows(), "item:apple=0");
  // A code that sells another item is refused, and nothing is re-pointed.
  EXPECT_FALSE(store_.Add({.Label = "Bread?", .Code = "4006381333931", .ItemID = "bread"}));
  EXPECT_FALSE(store_.Add({.Label = "Bread?", .Code = "item:apple", .ItemID = "bread"}));
  EXPECT_EQ(Rows(), "item:apple=0");
  // Adding a hidden item brings it back.
  ASSERT_TRUE(store_.Add({.Label = "Hidden", .Code = "HID", .ItemID = "hidden"}));
  auto grid = store_.Load();
  ASSERT_TRUE(grid);
  EXPECT_EQ(Codes(*grid), "item:apple* HID* BRD item:cheese");

  EXPECT_TRUE(Is(store_.Remove(" ", " ").error(), ErrButtonCodeOrItemRequired));
  EXPECT_TRUE(Is(store_.Remove("no-such-code", "").error(), ErrButtonItemNotFound));
  ASSERT_TRUE(store_.Remove("item:apple", ""));
  grid = store_.Load();
  ASSERT_TRUE(grid);
  EXPECT_EQ(Codes(*grid), "HID* BRD item:cheese") << "a removed item has neither rows nor a tile";

  EXPECT_TRUE(Is(store_.Hide(ctx_, "  ").error(), ErrButtonItemIDRequired));
  ASSERT_TRUE(store_.Hide(ctx_, "bread"));
  auto shown = store_.UnhideAll(ctx_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, 1);
}

// A layout from the cloud names every tile its report listed, once, and
// nothing else; the hidden tile keeps its slot and a refusal writes nothing.
TEST_F(ButtonStoreTest, AReportedLayoutListsEveryVisibleTileOnce) {
  struct Case {
    std::vector<std::string> codes;
    std::string refusal;
  } cases[] = {
      {{"BRD", "4006381333931", "BRD", "item:cheese"}, R"(duplicate barcode "BRD" in the new layout)"},
      {{"HID", "BRD", "4006381333931", "item:cheese"},
       R"(barcode "HID" is hidden on this till's sell screen — the layout lists visible quick buttons only)"},
      {{"GON", "BRD", "4006381333931", "item:cheese"}, R"(barcode "GON" is not one of this till's quick buttons)"},
      {{"item:cheese", "BRD"},
       R"(the new layout is missing barcode "4006381333931" — it must list every current quick button)"},
  };
  for (const auto& c : cases) {
    auto r = store_.ApplyReportedLayout(ctx_, c.codes);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message(), c.refusal);
  }
  EXPECT_EQ(Rows(), "") << "nothing written";

  auto applied = store_.ApplyReportedLayout(ctx_, {"item:cheese", "BRD", "4006381333931"});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, 3);
  EXPECT_EQ(Codes(store_.LoadGrid(ctx_)->Buttons), "item:cheese* BRD* 4006381333931* HID(h)");
  const std::string rows = Rows();
  ASSERT_TRUE(store_.ApplyReportedLayout(ctx_, {"item:cheese", "BRD", "4006381333931"}));
  EXPECT_EQ(Rows(), rows) << "the same order writes nothing";

  Exec("ALTER TABLE item_barcodes RENAME TO item_barcodes_gone");
  auto degraded = store_.ApplyReportedLayout(ctx_, {"item:cheese", "BRD", "APL"});
  ASSERT_FALSE(degraded);
  EXPECT_TRUE(Is(degraded.error(), ErrGridReadDegraded));
}

// Two tiles of one code: the report lists the first, which may stay where it
// is but not move, since a write could not say which tile it means.
TEST_F(ButtonStoreTest, AReportedLayoutMovesNoSharedCode) {
  Exec("INSERT INTO items (id, sku, name, base_price, is_active) VALUES ('z1', NULL, 'Zed one', 1, 1), "
       "('z2', '5000112637922', 'Zed two', 1, 1)");
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('5000112637922', 'z1', 1)");
  auto grid = store_.LoadGrid(ctx_);
  ASSERT_TRUE(grid);
  std::string reported;
  for (const auto* b : reportableTiles(grid->Buttons)) reported += b->Code + " ";
  EXPECT_EQ(reported, "4006381333931 BRD item:cheese 5000112637922 ");

  auto moved = store_.ApplyReportedLayout(ctx_, {"5000112637922", "4006381333931", "BRD", "item:cheese"});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrSharedTileCode));
  EXPECT_EQ(Rows(), "");
  ASSERT_TRUE(store_.ApplyReportedLayout(ctx_, {"BRD", "4006381333931", "item:cheese", "5000112637922"}));
  EXPECT_EQ(Rows(), "BRD=0 4006381333931=1");
}

TEST_F(ButtonStoreTest, TheLayoutVersionFollowsTheGridAndTheSymbologies) {
  auto v1 = store_.QuickButtonsReportVersion(ctx_);
  ASSERT_TRUE(v1 && *v1) << (v1 ? "not found" : v1.error().message());
  EXPECT_FALSE((*v1)->Symbologies.empty());
  const std::vector<std::string> ean{"EAN13"};
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).SetEnabledBarcodeSymbologies(ctx_, fx_->db(), ean));
  auto v2 = store_.QuickButtonsReportVersion(ctx_);
  ASSERT_TRUE(v2 && *v2);
  EXPECT_EQ(**v2, (QuickButtonsReportVersion{(*v1)->Sell, "EAN13"}));
  Exec("DELETE FROM sell_screen_version");
  auto none = store_.QuickButtonsReportVersion(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "without the generation there is nothing to compare";
}

TEST_F(ButtonStoreTest, VersionMovesWithCatalogueWrites) {
  auto before = store_.SellScreenVersion(ctx_);
  ASSERT_TRUE(before && *before);
  Exec("UPDATE items SET name = 'Apples' WHERE id = 'apple'");
  auto after = store_.SellScreenVersion(ctx_);
  ASSERT_TRUE(after && *after);
  EXPECT_NE((*after)->Sell, (*before)->Sell);
  auto gen = store_.SellGeneration(ctx_);
  ASSERT_TRUE(gen && *gen);
  EXPECT_EQ(**gen, (*after)->Sell);
  auto boundary = store_.NextPriceBoundary(ctx_);
  ASSERT_TRUE(boundary);
  EXPECT_EQ(*boundary, Time{});
}

}  // namespace
}  // namespace cv::tilegrid
