#pragma once
// Kitchen stations (where food is made: "Grill", "Bar") and the rules that
// route items to them: a rule per category, and an item's own rule, which
// replaces its category's. Each station prints tickets, shows its orders on a
// kitchen screen, or both.
//
// StationRepo holds nothing and may be used from any thread. Every operation
// is one statement, except ResolveKitchenStations (two for up to 500 distinct
// items, two more for each further 500) and the route replacements, which
// run in one transaction. Nothing is logged or
// audited here: failures come back wrapped with the operation's text
// ("create kitchen station: ..."); the conditions callers act on are the
// values of errors.h, found with cv::Is.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/kitchen/errors.h"
#include "internal/sales/order_status_repo.h"

namespace cv::kitchen {

// The destination types, compared exactly (case matters, nothing trimmed).
inline constexpr std::string_view kDestinationPrinter = "printer";
inline constexpr std::string_view kDestinationDisplay = "display";
inline constexpr std::string_view kDestinationBoth = "both";

struct KitchenStation {
  std::string ID;
  std::string Name;
  std::string DestinationType;  // "printer", "display" or "both", as read
  std::string PrinterAddress;   // empty when none
  bool Enabled = false;
  std::string CreatedAt;  // RFC 3339 local time with offset, as stored
  std::string UpdatedAt;

  // "printer" or "both".
  bool PrintsTickets() const;
  // "display" or "both".
  bool ShowsOnDisplay() const;
};

// An item that has a rule of its own.
// One line of an order as a station's screen lists it.
struct StationOrderLine {
  double Qty = 0;
  std::string Name;
  std::vector<std::string> Modifiers;  // the option names, in order
  bool operator==(const StationOrderLine&) const = default;
};

struct ItemStationOverride {
  std::string ItemID;
  std::string Name;  // the item's name
  std::string SKU;   // empty when the item has none
  std::vector<std::string> StationIDs;
};

// Accepts exactly "printer", "display" or "both"; anything else wraps
// ErrInvalidDestinationType: "kitchen station: invalid destination type
// "Printer" (want printer, display or both)".
Status validateKitchenDestinationType(std::string_view destination_type);

class StationRepo {
 public:
  // Every station, enabled or not, by name (then id).
  Result<std::vector<KitchenStation>> ListKitchenStations(const Context& ctx, db::Querier& q) const;
  // nullopt: no station has the id (no error).
  Result<std::optional<KitchenStation>> GetKitchenStation(const Context& ctx, db::Querier& q,
                                                          std::string_view id) const;

  // Creation, change and the address. The name is stored as given. The
  // printer address is stored as given and must pass ValidPrinterAddress
  // (else ErrInvalidPrinterAddress), or be empty for a "display" station
  // (empty for one that prints: ErrPrinterAddressRequired). An invalid
  // destination type is refused before any statement runs. Times written
  // are now (clock::Now) in local time, RFC 3339 with the offset.
  //
  // A new station is enabled; answers its new id. Errors: "create kitchen
  // station: ...".
  Result<std::string> CreateKitchenStation(const Context& ctx, db::Querier& q, std::string_view name,
                                           std::string_view destination_type,
                                           std::string_view printer_address) const;
  // Name, destination and address of an existing station (enabled and
  // created_at stay). Errors: "update kitchen station: <id> not found"
  // (ErrStationNotFound), "update kitchen station: ...".
  Status UpdateKitchenStation(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                              std::string_view destination_type, std::string_view printer_address) const;
  // Only the address (each till keeps its own). Errors: "set kitchen
  // station printer address: <id> not found" (ErrStationNotFound), "set
  // kitchen station printer address: ...".
  Status SetKitchenStationPrinterAddress(const Context& ctx, db::Querier& q, std::string_view id,
                                         std::string_view printer_address) const;
  // Errors: "set kitchen station enabled: <id> not found" (ErrStationNotFound),
  // "set kitchen station enabled: ...".
  Status SetKitchenStationEnabled(const Context& ctx, db::Querier& q, std::string_view id, bool enabled) const;

  // Route replacement: the owner's routes become exactly station_ids, each
  // trimmed, blanks and repeats dropped (the owner id is used as given); an
  // empty or all-blank list removes them all. All or nothing: on any failure
  // the owner's previous routes stay, inside a caller's transaction too (the
  // work runs under a savepoint of its own). A station id or owner that does
  // not exist fails with ErrRouteTargetNotFound. Errors: "replace
  // item_station_routes|category_station_routes: begin|delete|insert|commit: ...".
  Status SetItemStationRoutes(const Context& ctx, db::Querier& q, std::string_view item_id,
                              std::span<const std::string> station_ids) const;
  Status SetCategoryStationRoutes(const Context& ctx, db::Querier& q, std::string_view category_id,
                                  std::span<const std::string> station_ids) const;

  // The station ids of one owner's rule, in no defined order (use them as a
  // set); empty when it has none. Errors: "station routes: ...".
  Result<std::vector<std::string>> ItemStationRoutes(const Context& ctx, db::Querier& q,
                                                     std::string_view item_id) const;
  Result<std::vector<std::string>> CategoryStationRoutes(const Context& ctx, db::Querier& q,
                                                         std::string_view category_id) const;
  // Every category rule: category id to its station ids; a category without
  // a rule has no entry. Errors: "all category station routes: ...".
  Result<std::map<std::string, std::vector<std::string>>> AllCategoryStationRoutes(const Context& ctx,
                                                                                  db::Querier& q) const;
  // Every item with a rule of its own, by item name then id. Errors: "list
  // item station overrides: ...".
  Result<std::vector<ItemStationOverride>> ListItemStationOverrides(const Context& ctx, db::Querier& q) const;

  // The enabled stations each item goes to, by station name: the item's own
  // rule when it has one, even when every station of it is disabled, else its
  // category's. The ids are trimmed, blanks and repeats dropped, one bound
  // parameter each. Only items with at least one enabled station are in the
  // answer; display-only stations are included (callers that print keep
  // those whose PrintsTickets is true). No id left: an empty map and no
  // query. Errors: "resolve kitchen stations (items|categories): ...".
  Result<std::map<std::string, std::vector<KitchenStation>>> ResolveKitchenStations(
      const Context& ctx, db::Querier& q, std::span<const std::string> item_ids) const;

  // The open orders of one station (sales/open_orders.h), newest first, at
  // most limit (<= 0: 50): those with a line still to make whose item routes
  // to the station (its own rule, or its category's when it has no rule of
  // its own). A disabled or missing station has none. Errors: "list recent
  // orders for station: ...".
  Result<std::vector<sales::OrderListEntry>> ListRecentOrdersForStation(const Context& ctx, db::Querier& q,
                                                                        std::string_view station_id,
                                                                        int limit) const;
  // What the station makes of each order, by receipt number: the lines that
  // route to it, in sale order, less what the order's completed returns took
  // back (a line taken back whole is left out), with their modifiers. Gift
  // vouchers are not made. A receipt without such lines has no entry.
  // Errors: "list station order lines: ...".
  Result<std::map<std::string, std::vector<StationOrderLine>>> ListStationOrderLines(
      const Context& ctx, db::Querier& q, std::string_view station_id, std::span<const std::string> receipts) const;
};

}  // namespace cv::kitchen
