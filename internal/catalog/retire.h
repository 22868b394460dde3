#pragma once
// Retirement of items with their live variants, and the two per-item states by
// which the sale screen's grid leaves an item off without retiring it:
// hidden (greyed in its place while the grid is edited) and removed (no quick
// button at all). Scanning and search sell both.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

struct HiddenItem {
  std::string ItemID;
  std::string Name;

  bool operator==(const HiddenItem&) const = default;
};

// A page of the items hidden from the grid, in name order then id: the
// first page from an empty AfterID, each next one after the last item the
// page before held (AfterName, AfterID). At most Limit items.
struct HiddenPageAsk {
  std::string AfterName;
  std::string AfterID;
  size_t Limit = 0;
};

struct HiddenPage {
  std::vector<HiddenItem> Items;
  bool HasMore = false;  // another item follows the page's last
};

// The flagged items, active or not; an item with both flags is removed only.
struct SellScreenStateSets {
  std::set<std::string> Hidden;
  std::set<std::string> Removed;
};

// Which of the grid's items a page of tiles is cut from: the active items
// the sale screen shows (neither hidden nor removed). With Every, all of
// them, whatever their category and whether they have a quick button (the
// all-items grid's "All"); else those that have no quick button (a
// category's quick buttons show instead) of the listed categories, or with
// Outside of none of them (no category, or one not listed). With Folded (a
// SearchFold), only those whose folded name holds it. With WithHidden the
// items hidden from the grid count too (the designer's copy shows them
// greyed).
struct GridItemsPageQuery {
  bool Every = false;
  bool WithHidden = false;
  std::vector<std::string> CategoryIDs;
  bool Outside = false;
  std::string Folded;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

// One item of such a page, with what its tile is drawn from.
struct GridPageItem {
  std::string ID;
  std::string SKU;
  std::string Name;
  std::string CategoryID;  // "" for none
  int64_t BasePrice = 0;
  bool IsWeighed = false;
  std::string Color;
  std::string Icon;
  // The first in ItemFirstBarcodes' order; "" when it has none.
  std::string FirstBarcode;
  bool Hidden = false;  // hidden from the grid (asked WithHidden)

  bool operator==(const GridPageItem&) const = default;
};

}  // namespace cv::catalog
