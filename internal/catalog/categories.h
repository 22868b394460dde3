#pragma once
// The category tree: its records and the routines the whole-category save,
// the kitchen-station screens and other stores share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::catalog {

struct CategoryNode {
  std::string ID;
  std::string Name;
  // Empty for a top-level category.
  std::string ParentID;
  int64_t SortOrder = 0;
  std::string Color;
  bool IsActive = false;
  std::string ImagePath;
  std::string Icon;
  bool SellScreenHidden = false;

  bool operator==(const CategoryNode&) const = default;
};

struct CategoryAdminRow {
  std::string ID;
  std::string Name;
  std::string ParentID;
  int64_t SortOrder = 0;
  std::string Color;
  bool IsActive = false;
  // Active items directly in the category.
  int64_t ItemCount = 0;
  // Of those, the ones neither hidden from nor removed from the sale screen.
  int64_t VisibleItemCount = 0;
  std::string ImagePath;
  std::string Icon;
  bool SellScreenHidden = false;
  std::string UpdatedAt;
};

struct CategoryPictureRow {
  std::string Name;
  std::string ImagePath;
  std::string Icon;
};

// Absent fields leave that part unchanged; a present empty list removes every
// link of its kind.
struct CategoryPatch {
  std::optional<std::string> Name;
  std::optional<std::string> Color;
  std::optional<std::vector<std::string>> GroupIDs;
  std::optional<std::vector<std::string>> StationIDs;
};

struct CategoryPatchResult {
  std::string Name;
  // The links now stored, in order; empty when the patch carried no list.
  std::vector<std::string> GroupIDs;
  std::vector<std::string> StationIDs;
};

struct CategoryLinks {
  std::vector<std::string> GroupIDs;
  std::vector<std::string> StationIDs;
};

// Active items directly in the category (not those of sub-categories).
// Errors: "count active items for category: ...".
Result<int64_t> activeItemCountForCategory(const Context& ctx, db::Querier& q, std::string_view category_id);

// Retires (refused with ErrCategoryHasItems while it directly holds active
// items) or revives a category. ErrCategoryNotFound for an unknown id.
Status setCategoryActiveExec(const Context& ctx, db::Querier& q, std::string_view id, bool active);

// Replaces the category's modifier-group links and kitchen-station routes
// inside the caller's transaction; absent lists stay untouched. Every check
// runs before the first write. Links to retired groups are kept after the
// requested ones.
Result<CategoryLinks> writeCategoryLinksTx(const Context& ctx, db::Querier& tx, std::string_view category_id,
                                           const std::optional<std::vector<std::string>>& group_ids,
                                           const std::optional<std::vector<std::string>>& station_ids);

// Name (trimmed, required), colour (blank clears it) and, when given, the
// hidden flag. Errors: ErrCategoryNameRequired, ErrCategoryNotFound, "update
// category: ...".
Status updateCategoryRowExec(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                             std::string_view color, std::optional<bool> hidden);

}  // namespace cv::catalog
