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

}  // namespace cv::catalog
