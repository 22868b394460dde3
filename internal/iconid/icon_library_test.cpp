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

// The pictures drawn for this program (its own "cv:" set and the generic one)
// ship too, in the open sets' outline style, so they sit beside those icons
// on one grid without looking pasted in.
TEST(IconLibrary, OwnPicturesShipInTheOutlineStyle) {
  int own = 0;
  for (const LibraryIcon& icon : Library()) {
    if (!icon.ID.empty() && !icon.ID.starts_with("cv:")) continue;
    SCOPED_TRACE(icon.Key);
    std::string path = std::string(kLibraryAssetPrefix) + icon.Key + ".svg";
    auto svg = assets::Read(std::string_view(path).substr(1));
    ASSERT_TRUE(svg) << "no picture at " << path;
    std::string_view text = *svg;
    auto open_end = text.find('>');
    ASSERT_TRUE(text.starts_with("<svg ") && open_end != std::string_view::npos) << text.substr(0, 200);
    std::string_view root = text.substr(0, open_end);
    for (std::string_view attr : {"viewBox=\"0 0 24 24\"", "fill=\"none\"", "stroke=\"currentColor\"",
                                  "stroke-width=\"2\"", "stroke-linecap=\"round\"", "stroke-linejoin=\"round\""}) {
      EXPECT_NE(root.find(attr), std::string_view::npos) << attr;
    }
    EXPECT_NE(root.find("cv-icon-" + icon.Key + "\""), std::string_view::npos) << "marked with its own key";
    // Shapes are outlines: nothing inside the picture fills or restyles.
    std::string_view body = text.substr(open_end + 1);
    EXPECT_EQ(body.find("fill="), std::string_view::npos);
    EXPECT_EQ(body.find("stroke"), std::string_view::npos);
    EXPECT_EQ(body.find("<script"), std::string_view::npos);
    EXPECT_TRUE(body.ends_with("</svg>\n"));
    ++own;
  }
  EXPECT_EQ(own, 10) << "the nine of the program's own set and the generic picture";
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
