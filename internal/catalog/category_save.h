#pragma once
// The whole-category save and the retirement that moves a category's items
// and subcategories out of it, for records that arrive from outside the
// till's own screens. Both guard the tree: no cycles, at most three levels,
// one active category per name (ASCII case folded).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::catalog {

inline constexpr int kMaxCategoryLevels = 3;

// Every field but the id may be absent; an absent field keeps the stored value.
struct CategorySave {
  std::string ID;
  bool Create = false;
  std::optional<std::string> Name;
  std::optional<std::string> ParentID;  // blank: top level
  std::optional<std::string> Color;     // a palette hex code; blank: none
  std::optional<std::string> Icon;      // set:name; blank: none
  std::optional<bool> ShowOnSaleScreen;
  std::optional<std::vector<std::string>> GroupIDs;
  std::optional<std::vector<std::string>> StationIDs;
  std::optional<int64_t> SortOrder;
};

struct CategorySaveResult {
  bool Created = false;
  std::string Name;
  // In the fixed order "name", "parent_id", "color", "icon",
  // "show_on_sale_screen", "modifier_group_ids", "station_ids", "sort_order".
  std::vector<std::string> Changed;
  bool operator==(const CategorySaveResult&) const = default;
};

struct CategoryDeleteResult {
  std::string Name;
  // Already retired: nothing was done.
  bool AlreadyDeleted = false;
  int64_t MovedItems = 0;
  int64_t MovedChildren = 0;
  bool operator==(const CategoryDeleteResult&) const = default;
};

// One category as the tree checks see it, retired ones included.
struct catNode {
  std::string parent;  // empty at top level
  bool active = false;
};
using categoryTree = std::map<std::string, catNode>;

class CategorySaveRepo {
 public:
  // Given a transaction, joins it inside a savepoint that undoes the save's
  // own rows on failure; on the pool, one transaction of its own.
  Result<CategorySaveResult> SaveCategory(const Context& ctx, db::Querier& q, CategorySave req) const;
  // Retires the category, moving its items to target (blank: uncategorised)
  // and lifting its subcategories to its own parent. A retired category
  // answers AlreadyDeleted and nothing is written.
  Result<CategoryDeleteResult> DeleteCategoryMoving(const Context& ctx, db::Querier& q, std::string_view id,
                                                    std::string_view target) const;
};

// Errors: "category tree: ...".
Result<categoryTree> loadCategoryTreeTx(const Context& ctx, db::Querier& q);
// Levels of active descendants below id: 0 without an active subcategory.
// Each category is visited once, so a loop in stored data ends.
int subtreeHeight(const categoryTree& tree, std::string_view id);

}  // namespace cv::catalog
