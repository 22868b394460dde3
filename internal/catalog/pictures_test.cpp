/*
 * Checks how an item's thumbnail path and icon id change together under the catalog repository's
 * picture calls. The state test gives a new item its starting picture by plain SQL, applies one
 * call and reads both values back as a single string, so a call that touches the wrong half shows
 * up at once. The other tests cover unknown items, the read calls and a thumbnail read over 1,200
 * ids. They draw on two library tiles that the fixture picks before a test body runs.
 */
#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/errors.h"
#include "internal/iconid/icon_library.h"

namespace cv::catalog {
namespace {

// Holds two library tiles with different roles in a picture: the path is what a thumbnail stores,
// the id is what an icon stores. Tests index tiles_[0] and tiles_[1] directly, which is sound
// because a failed ASSERT in SetUp keeps the test body from running.
class CatalogPictures : public CatalogTest {
 protected:
  void SetUp() override {
    for (const auto& icon : iconid::Library()) {
      // A tile without an id would make the expected "photo|id" look the same as a picture with no
      // icon, so such tiles are passed over.
      if (icon.ID.empty()) continue;
      tiles_.push_back({std::string(iconid::kLibraryAssetPrefix) + icon.Key + ".svg", icon.ID});
      if (tiles_.size() == 2) break;
    }
    ASSERT_EQ(tiles_.size(), 2u);
  }
  struct Tile {
    std::string path, id;
  };
  // The item's picture as "thumbnail|icon".
  std::string Picture(const std::string& item) {
    // A sub-query without a row gives NULL, which COALESCE turns into an empty string. An item
    // with neither value therefore reads "|", and one with only a photo reads "/p.png|".
    return Text(
        "SELECT COALESCE((SELECT path FROM item_images WHERE item_id = ?1), '') || '|' || "
        "COALESCE((SELECT icon FROM items WHERE id = ?1), '')",
        item);
  }
  std::vector<Tile> tiles_;
};

TEST_F(CatalogPictures, StateTransitions) {
  const std::string photo = "/public/assets/items/x/thumb.png";
  const std::string photo2 = "/public/assets/items/y/thumb.png";
  const Tile& tile = tiles_[0];
  const Tile& tile2 = tiles_[1];
  const std::string icon = "lucide:coffee";
  using Call = std::function<Status(CatalogRepo&, const Context&, db::DB&, const std::string&)>;
  // These factories capture their arguments by value, because the returned Call runs later, in the
  // loop, after the factory's own parameter is gone.
  auto set_photo = [&](std::string p) -> Call {
    return
        [p](CatalogRepo& r, const Context& c, db::DB& d, const std::string& id) { return r.SetItemPhoto(c, d, id, p); };
  };
  auto pick = [&](std::string p) -> Call {
    return [p](CatalogRepo& r, const Context& c, db::DB& d, const std::string& id) -> Status {
      // PickItemIcon returns a value as well as an error. The value is dropped here so the call
      // fits the common Status signature; UnknownItemsAndReads checks it.
      auto k = r.PickItemIcon(c, d, id, p);
      if (!k) return Fail(k.error());
      return Ok();
    };
  };
  Call clear_photo = [](CatalogRepo& r, const Context& c, db::DB& d, const std::string& id) {
    return r.ClearItemPhoto(c, d, id);
  };
  Call clear_thumb = [](CatalogRepo& r, const Context& c, db::DB& d, const std::string& id) {
    return r.ClearItemThumbnail(c, d, id);
  };
  auto set_thumb = [&](std::string p) -> Call {
    return [p](CatalogRepo& r, const Context& c, db::DB& d, const std::string& id) {
      return r.SetItemThumbnail(c, d, id, p);
    };
  };
  auto set_picture = [&](std::string p, std::string i) -> Call {
    return [p, i](CatalogRepo& r, const Context& c, db::DB& d, const std::string& id) {
      return r.SetItemPicture(c, d, id, p, i);
    };
  };
  auto ensure = [&](std::string p) -> Call {
    return [p](CatalogRepo& r, const Context& c, db::DB& d, const std::string& id) {
      return r.EnsureDefaultThumbnail(c, d, id, p);
    };
  };
  // thumb and icon are the starting state, with an empty string meaning that nothing is written.
  // want is the picture afterwards in the "thumbnail|icon" form, and error is a part of the
  // expected message, empty when the call must succeed.
  struct Case {
    std::string name, thumb, icon;
    Call call;
    std::string want, error;
  } cases[] = {
      {"photo over photo keeps icon", photo, icon, set_photo(photo2), photo2 + "|" + icon, ""},
      {"photo over bare tile keeps the tile as icon", tile.path, "", set_photo(photo), photo + "|" + tile.id, ""},
      {"photo over tile and icon", tile.path, icon, set_photo(photo), photo + "|" + icon, ""},
      {"a tile is not a photo", "", icon, set_photo(tile.path), "|" + icon, "is a library tile, not a photo"},
      {"clear photo keeps icon", photo, icon, clear_photo, "|" + icon, ""},
      {"clear bare tile leaves its icon", tile.path, "", clear_photo, "|" + tile.id, ""},
      {"pick beside photo", photo, "", pick(tile.path), photo + "|" + tile.id, ""},
      {"pick replaces icon", "", icon, pick(tile.path), tile.path + "|", ""},
      {"pick replaces tile and icon", tile2.path, icon, pick(tile.path), tile.path + "|", ""},
      {"pick needs a tile", "", icon, pick(photo), "|" + icon, "is not a library tile"},
      {"thumbnail clears icon", "", icon, set_thumb(photo), photo + "|", ""},
      {"clear thumbnail clears both", photo, icon, clear_thumb, "|", ""},
      {"exact picture", photo, icon, set_picture(tile.path, "set:other"), tile.path + "|set:other", ""},
      {"bad icon id", photo, icon, set_picture("", "Lucide:Tag"), photo + "|" + icon, "is not a valid icon id"},
      {"two colons", photo, icon, set_picture("", "a:b:c"), photo + "|" + icon, "is not a valid icon id"},
      {"default on none", "", "", ensure(tile.path), tile.path + "|", ""},
      {"default never over an icon", "", icon, ensure(tile.path), "|" + icon, ""},
      {"default never over a picture", photo, "", ensure(tile.path), photo + "|", ""},
  };
  for (const auto& c : cases) {
    std::string item = MustCreate(Item(c.name));
    // The item id doubles as the image row's id, which stays unique because each case creates its
    // own item and adds at most one image.
    if (!c.thumb.empty()) Exec("INSERT INTO item_images (id, item_id, path) VALUES (?1, ?1, ?2)", item, c.thumb);
    if (!c.icon.empty()) Exec("UPDATE items SET icon = ? WHERE id = ?", c.icon, item);
    auto st = c.call(repo_, ctx_, DB(), item);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      // Stops the test on an unexpected success, since the next check reads the error.
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error();
    }
    // Runs for refused calls too, so they must leave the picture as it was: "two colons" still
    // expects the starting photo and icon.
    EXPECT_EQ(Picture(item), c.want) << c.name;
  }
}

TEST_F(CatalogPictures, UnknownItemsAndReads) {
  EXPECT_TRUE(repo_.ClearItemThumbnail(ctx_, DB(), "ghost").error().SameAs(ErrItemNotFound));
  EXPECT_TRUE(repo_.SetItemPhoto(ctx_, DB(), "ghost", "/p.png").error().SameAs(ErrItemNotFound));
  EXPECT_TRUE(repo_.PickItemIcon(ctx_, DB(), "ghost", tiles_[0].path).error().SameAs(ErrItemNotFound));
  // Only failure is required here, not a particular error, unlike the three calls above.
  EXPECT_FALSE(repo_.EnsureDefaultThumbnail(ctx_, DB(), "ghost", tiles_[0].path));
  EXPECT_EQ(repo_.ItemIcon(ctx_, DB(), "ghost").value(), "");

  std::string item = MustCreate(Item("Tea"));
  auto kept = repo_.PickItemIcon(ctx_, DB(), item, tiles_[0].path);
  ASSERT_TRUE(kept);
  // The flag tells whether a photo stayed in place beside the pick: false for this item, which has
  // none yet, and true below once a photo is set.
  EXPECT_FALSE(*kept);
  // The spaces around the path are deliberate: the reads below expect it without them.
  ASSERT_TRUE(repo_.SetItemPhoto(ctx_, DB(), item, " /public/assets/items/t/thumb.png "));
  kept = repo_.PickItemIcon(ctx_, DB(), item, tiles_[1].path);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  EXPECT_EQ(repo_.ItemThumbnailFor(ctx_, DB(), item).value(), "/public/assets/items/t/thumb.png");
  EXPECT_EQ(repo_.ItemThumbnailPath(ctx_, DB(), item).value(), "/public/assets/items/t/thumb.png");
  // For an unknown item the path read succeeds but holds nothing, so value() can be called on it.
  EXPECT_FALSE(repo_.ItemThumbnailPath(ctx_, DB(), "ghost").value());
  EXPECT_EQ(repo_.ItemIcon(ctx_, DB(), item).value(), tiles_[1].id);
  EXPECT_EQ(repo_.ItemIcons(ctx_, DB()).value(), (std::map<std::string, std::string>{{item, tiles_[1].id}}));
}

TEST_F(CatalogPictures, ThumbnailsForALongList) {
  std::vector<std::string> ids;
  // One transaction for all the inserts spares a commit for each row.
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  for (int i = 0; i < 1200; ++i) {
    std::string id = fmt::format("it-{:04}", i);
    ids.push_back(id);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO items (id, name, base_price) VALUES (?, ?, 1)", id, id));
    // Every third item gets a picture: 0, 3, up to 1197, which makes 400. So it-1197 is the last
    // one with a thumbnail and it-1198 must be absent from the result.
    if (i % 3 == 0) {
      ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO item_images (id, item_id, path) VALUES (?1, ?1, '/p/' || ?1)", id));
    }
  }
  ASSERT_TRUE(tx->Commit());
  auto got = repo_.ItemThumbnailsFor(ctx_, DB(), ids);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 400u);
  EXPECT_EQ(got->at("it-1197"), "/p/it-1197");
  EXPECT_FALSE(got->contains("it-1198"));
  // Only the items made here have pictures, so the read without an id list must give the same map.
  EXPECT_EQ(repo_.ItemThumbnails(ctx_, DB()).value(), *got);
  EXPECT_TRUE(repo_.ItemThumbnailsFor(ctx_, DB(), {}).value().empty());
}

}  // namespace
}  // namespace cv::catalog
