#pragma once
// The catalogue screen's list a page at a time: which active items a page
// holds, and the attributes of a card read for the page's own items, so the
// screen costs the same whatever the catalogue's size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/catalog/variants.h"
#include "internal/catalogtypes/catalogtypes.h"

namespace cv::catalog {

// The active items by name (byte order, then id, so pages never overlap),
// from Offset, at most Limit of them. Search keeps those whose name or SKU
// holds it, compared folded (db::SearchFold); CategoryIDs, when
// set, those of the listed categories; GapMask (CatalogGapIDs' mask, 1 to
// 15) those with any of its gaps.
struct ItemsPageQuery {
  std::string Search;
  std::optional<std::vector<std::string>> CategoryIDs;
  int GapMask = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

struct ItemsPage {
  std::vector<catalogtypes::ItemInput> Items;
  bool HasMore = false;  // an item past the page matches too
};

// What a card shows of its item besides the record itself.
struct ItemCard {
  std::vector<std::string> Barcodes;  // the item's own, primary first, then by code
  std::vector<VariantView> Variants;  // active ones by name, configured price and primary code (no SKU)
  std::string Thumb;                  // the thumbnail's path, "" without one
  std::string Icon;                   // the icon's key, "" without one
  std::string UpdatedAt;              // the edit stamp as stored
  int64_t Price = 0;                  // in force now, else the base price
  bool operator==(const ItemCard&) const = default;
};

}  // namespace cv::catalog
