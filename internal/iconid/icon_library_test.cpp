#include "internal/iconid/icon_library.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/iconid/iconid.h"

namespace cv::iconid {
namespace {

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
