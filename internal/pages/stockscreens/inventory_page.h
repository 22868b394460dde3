#pragma once
// The stock screen ("/inventory"): every stock level of every tracked item
// and variant at every location, with a forecast from the last four weeks of
// sales of when each runs out and how much to order; the receive/adjust
// dialog's writes; the low-stock list; and the stock-take that runs inside
// the same page (stock_take.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/stock/stock_levels.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::stockscreens {


// One stock level as the table shows it.
struct stockRow {
  stock::LowStockItem Level;
  bool Low = false;       // below a positive reorder level
  int64_t DaysLeft = -1;  // -1: nothing sells
  bool RunsOut = false;   // gone, or lasts no longer than the lead time
  int64_t OrderQty = 0;   // enough for the lead time and a week more; 0 for none
};

// What the table is asked to show: its search (an item's or variant's name
// or SKU), its category (with the subcategories) and where its page starts,
// in tracked items.
struct stockAsk {
  std::string search;
  std::string category;
  int64_t offset = 0;
  bool count_running_out = true;  // a later page leaves the heading's count to the first
};

struct stockDisplay {
  std::vector<stockRow> Rows;
  int64_t RunningOut = 0;  // of the whole table, not the page
  bool HasMore = false;
  int64_t NextOffset = 0;
};

// How many tracked items a page of the table holds, each with all its rows.
inline constexpr int64_t kStockPageItems = 40;

// A page of the levels (unstocked ones at 0 at the main location) with their
// forecast over the 28 days before now; no forecast while the shop sells
// without tracking stock. A failed read gives no rows or no forecast.
stockDisplay stockLevelsForDisplay(http::Request& r, const Deps& deps, const stockAsk& ask = {});
// The subtree of an active category, for the screen's category filter:
// nothing for "" (every category).
std::optional<std::vector<std::string>> categorySubtree(const Context& ctx, const Deps& deps,
                                                        const std::string& category);

// "/inventory" and "/ui/inventory/stock-table", for "stock_management".
void registerInventoryPage(auth::Router& router, const Deps& deps);
// "POST /api/inventory/receipt", "GET /api/inventory/low-stock" and the
// stock-take's routes, for "stock_management"; the stock moves are
// announced on sale's payment bus.
void registerInventoryAPI(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::stockscreens
