#pragma once
// Read-only, paged listings of the catalogue for the named data views
// through which plug-ins read it ("catalog.items.v1", "catalog.photos.v1",
// "catalog.gaps.v1"), and the missing-data test the catalogue list shares.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::catalog {

struct CatalogViewItem {
  std::string ID;
  std::string SKU;
  std::string Name;
  std::string CategoryID;
  // Empty without a category, or when its row is missing.
  std::string Category;
  // The configured price.
  int64_t PriceMinor = 0;
  std::string Unit;
  bool Weighed = false;
  bool Active = false;
  bool operator==(const CatalogViewItem&) const = default;
};

struct CatalogPhotoViewRow {
  std::string ItemID;
  std::string Source;   // "ai_ref" or "thumb"
  int64_t PhotoAt = 0;  // the file's modification time, seconds since 1970 UTC
  bool operator==(const CatalogPhotoViewRow&) const = default;
};

struct CatalogGapRow {
  std::string ItemID;
  std::string SKU;
  std::string Name;
  std::string Category;
  int64_t PriceMinor = 0;
  bool HasBarcode = false;
  bool HasImage = false;
  bool operator==(const CatalogGapRow&) const = default;
};

// Bits of a gap mask; an active item matches when it has any selected gap.
inline constexpr int kGapBarcode = 1;
inline constexpr int kGapPhoto = 2;
inline constexpr int kGapPrice = 4;
inline constexpr int kGapCategory = 8;

// The item's photo and when it was stored; nothing without one.
struct PhotoStamp {
  std::string Source;
  int64_t At = 0;
};
using PhotoStampFunc = std::function<std::optional<PhotoStamp>(std::string_view item_id)>;

// The picture files under the data folder: the newest AI reference picture
// ("public/assets/items/<id>/ai_ref/", last by file name), else the item's
// "thumb.png" there; regular files only.
PhotoStampFunc PhotoStampsIn(std::string data_dir);

class CatalogViewRepo {
 public:
  // Every item, active or not, by name (ASCII case folded), then id.
  Result<std::vector<CatalogViewItem>> ListCatalogViewItems(const Context& ctx, db::Querier& q, int64_t offset,
                                                            int64_t limit) const;
  // The active items with a photo: AI references first, then newest first,
  // then by id. Ends early when ctx ends.
  Result<std::vector<CatalogPhotoViewRow>> ListCatalogPhotoViewRows(const Context& ctx, db::Querier& q,
                                                                    const PhotoStampFunc& stamps, int64_t offset,
                                                                    int64_t limit) const;
  // Masks 1 to 15 only.
  Result<std::vector<CatalogGapRow>> ListCatalogGapRows(const Context& ctx, db::Querier& q, int mask, int64_t offset,
                                                        int64_t limit) const;
  Result<std::set<std::string>> CatalogGapIDs(const Context& ctx, db::Querier& q, int mask) const;
  Result<int64_t> ItemBarcodeCountTx(const Context& ctx, db::Querier& q, std::string_view item_id) const;
};

// The filter of the gap listings, on items aliased i; mask from 1 to 15.
std::string gapWhere(int mask);

}  // namespace cv::catalog
