#pragma once
// The shop's stock locations (table stock_locations). LocationsRepo holds
// nothing: every operation runs on the querier it is given.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::stock {

struct StockLocation {
  std::string ID;
  std::string Name;
  bool operator==(const StockLocation&) const = default;
};

struct StockLocationAdmin {
  std::string ID;
  std::string Name;
  bool IsActive = false;
  bool operator==(const StockLocationAdmin&) const = default;
};

// Why DeactivateStockLocation could not decide: the usage check or the count
// of active locations failed (the cause is kept).
extern const Error ErrLocationUsageCheck;
extern const Error ErrActiveLocationCount;

enum class LocationDeactivation {
  kDeactivated,
  kInUse,         // holds stock or an active register draws on it
  kLastLocation,  // fewer than two locations are active
};

class LocationsRepo {
 public:
  // The main location ("loc_main" or one named "Main", active or not), made
  // when neither exists.
  Result<std::string> EnsureStockLocation(const Context& ctx, db::Querier& q) const;
  // The name is stored as given (callers trim it).
  Result<std::string> CreateStockLocation(const Context& ctx, db::Querier& q, std::string_view name) const;
  Status RenameStockLocation(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name) const;
  Status SetStockLocationActive(const Context& ctx, db::Querier& q, std::string_view id, bool active) const;
  // Whether it holds stock (beyond rounding dust) or an active register draws
  // on it.
  Result<bool> StockLocationInUse(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Every location, active or not, by stored name, shown without a retired
  // row's "~" + id.
  Result<std::vector<StockLocation>> ListStockLocations(const Context& ctx, db::Querier& q) const;
  Result<std::vector<StockLocation>> ListActiveStockLocations(const Context& ctx, db::Querier& q) const;
  // The usage check, the count of active locations and the change as one
  // immediate transaction, so two deactivations at once cannot leave the shop
  // without an active location. An unknown id fails as the update does.
  Result<LocationDeactivation> DeactivateStockLocation(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<int64_t> CountActiveStockLocations(const Context& ctx, db::Querier& q) const;
  Result<std::vector<StockLocationAdmin>> ListStockLocationsForAdmin(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::stock
