#pragma once
// Retirement of items with their live variants, and the two per-item states by
// which the sale screen's grid leaves an item off without retiring it:
// hidden (greyed in its place while the grid is edited) and removed (no quick
// button at all). Scanning and search sell both.

#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

struct HiddenItem {
  std::string ItemID;
  std::string Name;

  bool operator==(const HiddenItem&) const = default;
};

// The flagged items, active or not; an item with both flags is removed only.
struct SellScreenStateSets {
  std::set<std::string> Hidden;
  std::set<std::string> Removed;
};

// Retires an active item and, with it, its active variants. ErrItemNotFound
// when no active item has the id; "deactivate item: ..." otherwise.
Status deactivateItemTx(const Context& ctx, db::Querier& q, std::string_view item_id);

// Carries an item's change of active flag to its variants: retiring it
// retires its active variants and marks them retired with it; reviving it
// revives exactly those. Errors: "retire variants with item: ...", "revive
// variants with item: ...".
Status cascadeItemActiveToVariants(const Context& ctx, db::Querier& q, std::string_view item_id, bool was_active,
                                   bool now_active);

}  // namespace cv::catalog
