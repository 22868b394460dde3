#pragma once
// The built-in icon library: the pictures a category or item may show by icon
// id instead of a photo, each an SVG under kLibraryAssetPrefix named by its
// key. The table is fixed at build time and its two look-ups are built on
// first use; both are read-only afterwards and safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::iconid {

struct LibraryIcon {
  // The asset file's name without ".svg".
  std::string Key;
  // set:name; empty for the one generic picture that has no id.
  std::string ID;
  // The picker group ("hot", "bakery", …).
  std::string Group;
  // Lower-case search words.
  std::vector<std::string> Keywords;
};

inline constexpr std::string_view kLibraryAssetPrefix = "/public/assets/category-icons/";
// What callers show for an id the library does not know.
inline constexpr std::string_view kFallbackID = "lucide:tag";

// Every icon, in picker order.
std::span<const LibraryIcon> Library();

// The library icon with that key (its asset file's name); nullptr for none.
const LibraryIcon* ByKey(std::string_view key);

// The asset path of an icon id; nothing for an id without a picture.
std::optional<std::string> AssetPathForID(std::string_view id);

// The icon id of one of the library's asset paths (possibly empty, for the
// picture without an id); nothing for any other path.
std::optional<std::string> IDForAssetPath(std::string_view path);

// The picture an item shows, from its stored picture path and its icon id: a
// library picture stored as a photo stands for its icon (the item's own icon
// id wins over it); without a photo the icon's asset, and for an id the
// library does not know the fallback icon's. "" when there is neither.
std::string ShownPicture(std::string_view path, std::string_view icon);

}  // namespace cv::iconid
