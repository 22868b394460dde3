#pragma once
// Kitchen stations as the catalogue screens see them: the stations, and the
// stations an item or a category is routed to. This till keeps no kitchen
// stations yet, so the list is empty, no route can name one, and clearing an
// item's own routes has nothing to remove.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


struct kitchenStation {
  std::string ID;
  std::string Name;
  bool Enabled = false;
};

// In the store's order.
Result<std::vector<kitchenStation>> listKitchenStations(const Context& ctx, const Deps& deps);
// The station ids routed from the record (table "item_station_routes" by
// "item_id", or "category_station_routes" by "category_id").
Result<std::vector<std::string>> stationRoutesFor(const Context& ctx, const Deps& deps, std::string_view table,
                                                  std::string_view key_column, std::string_view id);
// The record's routes become exactly ids, in their order, in one transaction.
Status replaceStationRoutes(const Context& ctx, const Deps& deps, std::string_view table, std::string_view key_column,
                            std::string_view id, std::span<const std::string> ids);

}  // namespace cv::pages::catalogscreens
