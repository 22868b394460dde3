#include "internal/iconid/icon_library.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/assets/assets.h"
#include "internal/iconid/iconid.h"

namespace cv::iconid {
namespace {

// A row of an open icon set ships that set's own picture of that name: each
// set marks its SVGs with the icon's name, so a row pointing at the wrong set
// or a renamed icon shows here, not as a blank tile.
TEST(IconLibrary, EveryOpenSetIconShipsItsPicture) {
  int shipped = 0;
  for (const LibraryIcon& icon : Library()) {
    auto colon = icon.ID.find(':');
    if (colon == std::string::npos) continue;
    std::string set = icon.ID.substr(0, colon), name = icon.ID.substr(colon + 1);
    if (set != "lucide" && set != "tabler") continue;
    auto path = AssetPathForID(icon.ID);
    ASSERT_TRUE(path) << icon.ID;
    auto svg = assets::Read(std::string_view(*path).substr(1));
    ASSERT_TRUE(svg) << icon.ID << " has no picture at " << *path;
    std::string mark = set == "lucide" ? "lucide-" + name + "\"" : "icon-tabler-" + name + "\"";
    EXPECT_NE(svg->find(mark), std::string_view::npos) << icon.ID << ": " << svg->substr(0, 300);
    EXPECT_NE(svg->find("viewBox=\"0 0 24 24\""), std::string_view::npos) << icon.ID;
    ++shipped;
  }
  EXPECT_EQ(shipped, 94) << "every id of the two open sets in the table";
}

TEST(IconLibrary, EveryIdIsWellFormedAndUnique) {
  auto lib = Library();
  ASSERT_EQ(lib.size(), 104u);
  std::set<std::string> ids, keys;
  int without_id = 0;
  for (const LibraryIcon& icon : lib) {
    EXPECT_TRUE(keys.insert(icon.Key).second) << icon.Key;
    EXPECT_FALSE(icon.Keywords.empty()) << icon.Key;
    if (icon.ID.empty()) {
      ++without_id;
      continue;
    }
    EXPECT_TRUE(ValidFormat(icon.ID)) << icon.ID;
    EXPECT_TRUE(ids.insert(icon.ID).second) << icon.ID;
  }
  EXPECT_EQ(without_id, 1);
  EXPECT_TRUE(ids.contains(std::string(kFallbackID)));
}

TEST(IconLibrary, LooksUpPathsAndIds) {
  EXPECT_EQ(AssetPathForID("lucide:tag"), "/public/assets/category-icons/tag.svg");
  EXPECT_EQ(AssetPathForID("cv:barber-chair"), "/public/assets/category-icons/barber-chair.svg");
  EXPECT_EQ(AssetPathForID("lucide:unknown"), std::nullopt);
  EXPECT_EQ(AssetPathForID(""), std::nullopt);

  EXPECT_EQ(IDForAssetPath("/public/assets/category-icons/coffee.svg"), "lucide:coffee");
  // The generic picture is the library's, but carries no id.
  EXPECT_EQ(IDForAssetPath("/public/assets/category-icons/generic.svg"), "");
  EXPECT_EQ(IDForAssetPath("/public/assets/items/coffee.png"), std::nullopt);
  EXPECT_EQ(IDForAssetPath("/public/assets/category-icons/coffee"), std::nullopt);
}

}  // namespace
}  // namespace cv::iconid
