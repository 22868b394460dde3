/*
 * These tests run the catalog view queries against a small seeded database and compare whole
 * result rows. The fixture gives every test the same five items, each differing in one or more
 * details such as a missing barcode, a zero price or a retired state, so an id list alone shows
 * which rule let an item in. The photo test adds a temporary folder tree, because photo rows come
 * from files on disk joined with the item rows.
 */
#include "internal/catalog/catalog_views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

using Strings = std::vector<std::string>;

class CatalogDataViews : public CatalogTest {
 protected:
  // i1 lacks a SKU, price, category, barcode and thumbnail; i3 lacks a barcode and has its
  // thumbnail outside the items folder; i4 is retired. 'Apple' and 'apple' differ only in case,
  // and i2 is inserted before i1, so neither byte order nor insertion order gives the expected
  // paging.
  void SetUp() override {
    Exec("INSERT INTO categories (id, name) VALUES ('c1', 'Dairy')");
    // id, name, price, category, active
    Exec("INSERT INTO items (id, sku, name, base_price, category_id, unit, is_active, is_weighed) VALUES "
         "('i2', 'S2', 'apple', 50, 'c1', 'each', 1, 1), "
         "('i1', NULL, 'Apple', 0, NULL, 'each', 1, 0), "
         "('i3', 'S3', 'Butter', 120, 'c1', 'pack', 1, 0), "
         "('i4', 'S4', 'Cheese', 300, 'c1', 'each', 0, 0), "
         "('i5', 'S5', 'Dates', 200, 'c1', 'each', 1, 0)");
    Exec("INSERT INTO item_barcodes (barcode, item_id) VALUES ('111', 'i2'), ('555', 'i5')");
    Exec("INSERT INTO item_images (id, item_id, role, path) VALUES "
         "('m2', 'i2', 'thumbnail', '/public/assets/items/i2/thumb.png'), "
         "('m3', 'i3', 'thumbnail', '/elsewhere/i3.png'), "
         "('m5', 'i5', 'thumbnail', '/public/assets/items/i5/thumb.png')");
  }
  // A failed read records a test failure and yields an empty list, so the caller's comparison
  // still runs.
  Strings ItemIDs(int64_t offset, int64_t limit) {
    auto r = views_.ListCatalogViewItems(ctx_, DB(), offset, limit);
    EXPECT_TRUE(r) << r.error();
    Strings out;
    for (const auto& v : r.value_or(std::vector<CatalogViewItem>{})) out.push_back(v.ID);
    return out;
  }
  CatalogViewRepo views_;
};

TEST_F(CatalogDataViews, ItemsArePagedByNameThenIdWithTheirCategory) {
  EXPECT_EQ(ItemIDs(0, 500), (Strings{"i1", "i2", "i3", "i4", "i5"}));
  EXPECT_EQ(ItemIDs(1, 2), (Strings{"i2", "i3"}));
  // An offset at the end of the five rows is an empty page, not an error.
  EXPECT_EQ(ItemIDs(5, 10), Strings{});
  auto all = views_.ListCatalogViewItems(ctx_, DB(), 0, 10);
  ASSERT_TRUE(all);
  // The NULL SKU and NULL category of i1 come back as empty strings.
  EXPECT_EQ((*all)[0], (CatalogViewItem{"i1", "", "Apple", "", "", 0, "each", false, true}));
  EXPECT_EQ((*all)[1], (CatalogViewItem{"i2", "S2", "apple", "c1", "Dairy", 50, "each", true, true}));
  // The paged list keeps retired items such as i4, unlike the gap lists below.
  EXPECT_FALSE((*all)[3].Active);
}

// A mask selects an item when any of its bits applies: barcode with price gives i1 and i3,
// although i3 has a price. i4 has no barcode either but is retired, so it never appears.
TEST_F(CatalogDataViews, GapsSelectActiveItemsByMask) {
  struct Case {
    int mask;
    Strings ids;
  } cases[] = {
      {kGapBarcode, {"i1", "i3"}},
      {kGapPhoto, {"i1", "i3"}},  // a thumbnail outside the items folder is no photo
      {kGapPrice, {"i1"}},
      {kGapCategory, {"i1"}},
      {kGapBarcode | kGapPrice, {"i1", "i3"}},
      {15, {"i1", "i3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    auto rows = views_.ListCatalogGapRows(ctx_, DB(), c.mask, 0, 50);
    ASSERT_TRUE(rows) << rows.error();
    Strings got;
    for (const auto& g : *rows) got.push_back(g.ItemID);
    EXPECT_EQ(got, c.ids);
    // The id set and the row list must agree for each mask.
    auto ids = views_.CatalogGapIDs(ctx_, DB(), c.mask);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(Strings(ids->begin(), ids->end()), c.ids);
  }
  // i5 has a barcode, a photo and a category, so its zero price is the only gap that can bring it
  // in as the third row.
  Exec("UPDATE items SET base_price = 0 WHERE id = 'i5'");
  auto five = views_.ListCatalogGapRows(ctx_, DB(), 5, 0, 50);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 3u);
  EXPECT_EQ((*five)[2], (CatalogGapRow{"i5", "S5", "Dates", "Dairy", 0, true, true}));
  // Three items now have a gap, so offset 3 is an empty page.
  EXPECT_TRUE(views_.ListCatalogGapRows(ctx_, DB(), 15, 3, 50)->empty());
  for (int bad : {0, 16}) {
    auto r = views_.ListCatalogGapRows(ctx_, DB(), bad, 0, 50);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("list catalog gaps: bad mask {}", bad));
    auto ids = views_.CatalogGapIDs(ctx_, DB(), bad);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message(), fmt::format("catalog gap ids: bad mask {}", bad));
  }
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // The fallback of -1 keeps a failed count apart from a real count of zero.
  EXPECT_EQ(views_.ItemBarcodeCountTx(ctx_, *tx, "i2").value_or(-1), 1);
}

TEST_F(CatalogDataViews, PhotosPutAIReferencesFirstThenNewest) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "catalog-photos";
  // Files left by an earlier run would add rows, so the folder starts empty.
  std::filesystem::remove_all(dir);
  auto put = [&](const std::string& rel, int64_t at) {
    const auto p = dir / "public/assets/items" / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the write is finished before
    // the modification time is set below.
    std::ofstream(p) << "x";
    std::filesystem::last_write_time(
        p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(at))));
  };
  put("i1/ai_ref/100.png", 1000);
  put("i2/ai_ref/050.png", 900);
  put("i2/ai_ref/200.png", 2000);  // the last by name is the newest reference
  put("i5/thumb.png", 5000);
  put("i4/thumb.png", 6000);  // retired: never listed
  std::filesystem::create_directories(dir / "public/assets/items/i3/thumb.png");  // not a regular file
  auto rows = views_.ListCatalogPhotoViewRows(ctx_, DB(), PhotoStampsIn(dir.string()), 0, 500);
  ASSERT_TRUE(rows) << rows.error();
  // i5 has the newest file (5000) but only a thumbnail, so it follows both references; between
  // those, 2000 comes before 1000. i3 is absent because its thumb.png is a directory.
  EXPECT_EQ(*rows, (std::vector<CatalogPhotoViewRow>{{"i2", "ai_ref", 2000}, {"i1", "ai_ref", 1000}, {"i5", "thumb", 5000}}));
  EXPECT_TRUE(views_.ListCatalogPhotoViewRows(ctx_, DB(), PhotoStampsIn(dir.string()), 3, 500)->empty());
  EXPECT_FALSE(PhotoStampsIn(dir.string())("../i5").has_value());

  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  // An already cancelled context makes the listing fail instead of returning a partial page.
  EXPECT_FALSE(views_.ListCatalogPhotoViewRows(ended, DB(), PhotoStampsIn(dir.string()), 0, 500));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::catalog
