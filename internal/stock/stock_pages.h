#pragma once
// The stock screen's lists a page at a time: which tracked items a page of
// the stock table or of the stock-take sheet holds, and the low-stock list
// from a place in it, so a screen costs the same whatever the catalogue's
// size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/stock/stock_levels.h"

namespace cv::stock {

// The active items whose stock is tracked, by name ignoring ASCII case, then
// id (so pages never overlap), from Offset, at most Limit of them. Search
// keeps those whose name or SKU, or an active variant's name or SKU, holds
// it, compared folded (db::SearchFold); CategoryIDs, when set, those of the
// listed categories.
struct TrackedItemsQuery {
  std::string Search;
  std::optional<std::vector<std::string>> CategoryIDs;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

struct TrackedItem {
  std::string ID;
  std::string Name;
  std::string SKU;
  bool operator==(const TrackedItem&) const = default;
};

struct TrackedItemsPage {
  std::vector<TrackedItem> Items;
  bool HasMore = false;  // an item past the page matches too
};

// A page of the low-stock list and how many rows the whole list holds.
struct LowStockPage {
  std::vector<LowStockItem> Rows;
  int64_t Total = 0;
};

}  // namespace cv::stock
