/*
 * Reads and writes kitchen stations, the routes that send items and categories to them, and the
 * orders a station still has to make, through the Querier the caller passes in. Creating and
 * updating check the destination type first and the address second, then write. Routing is decided
 * in two places that must agree: resolveChunk joins rules and stations in memory, while
 * kRoutedHere puts the same precedence of item over category into the order queries. The functions
 * here share no mutable state; what must be atomic is held together by one statement or by the
 * transaction in replaceStationRoutes.
 */
#include "internal/kitchen/station_repo.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_lists.h"
#include "internal/db/uuid.h"
#include "internal/kitchen/printer_address.h"
#include "internal/sales/open_orders.h"
#include "internal/sales/quantities.h"

namespace cv::kitchen {

namespace {

// Used when a caller of ListRecentOrdersForStation passes a limit of zero or less.
constexpr int kDefaultRecentOrders = 50;

// The sale line aliased l, joined to its item aliased i, routes to the
// station bound as ?1: by the item's own rule, or by its category's only
// when the item has no rule of its own, as ResolveKitchenStations decides.
constexpr std::string_view kRoutedHere =
    "(EXISTS (SELECT 1 FROM item_station_routes r WHERE r.item_id = i.id AND r.station_id = ?1) "
    "OR (NOT EXISTS (SELECT 1 FROM item_station_routes r WHERE r.item_id = i.id) "
    "AND EXISTS (SELECT 1 FROM category_station_routes c WHERE c.category_id = i.category_id "
    "AND c.station_id = ?1)))";
// SQLite's extended code for a refused foreign key (SQLITE_CONSTRAINT_FOREIGNKEY).
constexpr int kForeignKeyViolation = 787;

// The station's columns as every reader scans them (scanStation), from the
// table under the alias s.
constexpr std::string_view kStationColumns =
    "s.id, s.name, s.destination_type, s.destination_both, COALESCE(s.printer_address, ''), s.enabled, "
    "s.created_at, s.updated_at";

// How a destination type is stored: "both" is a printer station that also
// shows on a display, because the CHECK of destination_type knows only
// 'printer' and 'display'.
struct destinationColumns {
  // A view: for "printer" and "display" it points into the caller's own string, so it must be
  // bound before that string goes away.
  std::string_view type;
  int64_t both = 0;
};

// "both" becomes ("printer", 1) and "display" becomes ("display", 0). Any other text passes
// through unchecked, so validateKitchenDestinationType has to run first.
destinationColumns dbDestinationColumns(std::string_view destination_type) {
  if (destination_type == kDestinationBoth) return {kDestinationPrinter, 1};
  return {destination_type, 0};
}

// Any station with destination_both = 1 reads as "both", ('display', 1) too,
// which no writer makes.
std::string destinationAsRead(std::string type, int64_t both) {
  // Undoes dbDestinationColumns: ("printer", 1) reads as "both" and ("printer", 0) as "printer".
  // The two must change together.
  return both == 1 ? std::string(kDestinationBoth) : type;
}

// Scans the leading columns into lead, then the station's columns.
template <class... Lead>
Status scanStation(db::Rows& rows, KitchenStation& s, Lead&... lead) {
  // Two columns make up the one DestinationType field, so they are scanned into locals and joined
  // afterwards.
  std::string type;
  int64_t both = 0;
  // Scanning goes by position: lead first, then the fields in the order of kStationColumns. A
  // column added there has to be added here and to the filler values in ownRulesAndStationsSQL as
  // well.
  if (auto st = rows.Scan(lead..., s.ID, s.Name, type, both, s.PrinterAddress, s.Enabled, s.CreatedAt, s.UpdatedAt);
      !st) {
    return st;
  }
  s.DestinationType = destinationAsRead(std::move(type), both);
  return Ok();
}

// The one source of the created_at and updated_at values written here, so they share a format.
std::string now() { return FormatRFC3339Local(clock::Now()); }

// Used where an UPDATE by id touched no row. SQLite counts the rows an UPDATE matches even when
// the values stay the same, so saving a station unchanged is not mistaken for a missing one.
Error notFound(std::string_view op, std::string_view id) {
  return Errorw(fmt::format("{}: {} not found", op, id), {ErrStationNotFound});
}

Error addressRequired(std::string_view destination_type) {
  return Errorw(fmt::format("kitchen station: printer address required for destination {}", Quote(destination_type)),
                {ErrPrinterAddressRequired});
}

// The address a station of this destination may keep: a valid one, or none
// for a station that only shows on a display.
Status checkPrinterAddress(std::string_view destination_type, std::string_view address) {
  // Expects a destination type that is already validated, because anything other than "display"
  // counts here as a station that prints.
  if (address.empty()) {
    if (destination_type == kDestinationDisplay) return Ok();
    return Fail(addressRequired(destination_type));
  }
  // Display stations get here too: they may go without an address, but one that is given must be
  // valid.
  if (ValidPrinterAddress(address)) return Ok();
  return Fail(Errorw(fmt::format("kitchen station: invalid printer address {} (want host, host:port with a port "
                                 "from 1 to 65535, or a character device outside the data folder)",
                                 Quote(address)),
                     {ErrInvalidPrinterAddress}));
}

// The two route tables; their names and statements are fixed here, so only
// the owner and station ids come from outside, as bound values.
struct routeTable {
  // Appears only in error messages; the statements below spell out the table name themselves.
  std::string_view table;
  std::string_view delete_sql;
  // Takes the owner id first and the station id second, the order in which replaceStationRoutes
  // binds them.
  std::string_view insert_sql;
  std::string_view select_sql;
};

// Filled by position, so the strings must follow the order of routeTable's fields; they are all
// string_views, and the compiler would accept two of them swapped.
constexpr routeTable kItemRoutes{
    "item_station_routes",
    "DELETE FROM item_station_routes WHERE item_id = ?",
    "INSERT INTO item_station_routes (item_id, station_id) VALUES (?, ?)",
    "SELECT station_id FROM item_station_routes WHERE item_id = ?",
};
constexpr routeTable kCategoryRoutes{
    "category_station_routes",
    "DELETE FROM category_station_routes WHERE category_id = ?",
    "INSERT INTO category_station_routes (category_id, station_id) VALUES (?, ?)",
    "SELECT station_id FROM category_station_routes WHERE category_id = ?",
};

Error insertError(const routeTable& t, const Error& cause) {
  std::string message = fmt::format("replace {}: insert: {}", t.table, cause.message());
  const db::SQLiteError* e = db::AsSQLite(cause);
  // Only a refused foreign key means that the station or the owner does not exist. Any other
  // failure keeps just its cause, so callers do not take, say, a full disk for a bad id. The cause
  // is wrapped in both cases and stays reachable.
  if (e != nullptr && e->extended_code == kForeignKeyViolation) {
    return Errorw(std::move(message), {ErrRouteTargetNotFound, cause});
  }
  return Errorw(std::move(message), {cause});
}

Status replaceStationRoutes(const Context& ctx, db::Querier& q, const routeTable& t, std::string_view owner_id,
                            std::span<const std::string> station_ids) {
  // A station named twice is inserted once. An empty list only deletes, which leaves the owner
  // without a rule: an item then falls back to its category's stations, which is not the same as
  // having a rule whose stations are all disabled.
  const std::vector<std::string> ids = db::dedupeIDs(station_ids);
  // Begun IMMEDIATE on the pool: concurrent readers see the old or the new
  // set, and concurrent replacements wait for each other.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), fmt::format("replace {}: begin", t.table)));
  // One body for both cases below: run directly in a transaction of our own, or inside a savepoint
  // when the caller already has one open.
  auto work = [&]() -> Status {
    if (auto r = tx->Exec(ctx, t.delete_sql, owner_id); !r) {
      return Fail(Wrap(r.error(), fmt::format("replace {}: delete", t.table)));
    }
    for (const std::string& id : ids) {
      // By now the old routes are deleted, so a failure at the second of three stations would
      // leave one new route and none of the old ones if the work were not undone as a whole.
      if (auto r = tx->Exec(ctx, t.insert_sql, owner_id, id); !r) return Fail(insertError(t, r.error()));
    }
    return Ok();
  };
  // In a caller's transaction a failure must take back the delete without
  // ending the caller's work; in our own, the rollback does.
  Status st = tx->Own() ? work() : db::WithSavepoint(ctx, *tx, "replace_station_routes", work);
  // Leaves before Commit, so a transaction of our own is rolled back when tx goes out of scope.
  if (!st) return st;
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), fmt::format("replace {}: commit", t.table)));
  return Ok();
}

Result<std::vector<std::string>> stationRouteIDs(const Context& ctx, db::Querier& q, std::string_view sql,
                                                 std::string_view owner_id) {
  // Reads the route table alone: disabled stations are included, and an owner without a rule gives
  // the same empty list as an owner that does not exist.
  auto rows = q.Query(ctx, sql, owner_id);
  if (!rows) return Fail(Wrap(rows.error(), "station routes"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "scan station route"));
    out.push_back(std::move(id));
  }
  // Next() returns false at the end of the rows and on a failure alike. Without this check a read
  // that broke off halfway would pass for a complete, shorter list.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate station routes"));
  return out;
}

using stationsByItem = std::map<std::string, std::vector<KitchenStation>>;

// The first resolution statement: the items' own rules as (item, station)
// pairs, then every station (a till has a handful) with its columns. The
// stations are joined in memory rather than in SQL: a join would read and
// sort a station's columns once per routed item.
std::string ownRulesAndStationsSQL(std::string_view placeholders) {
  // Both halves must have nine columns in the same order. A rule row carries its station id in the
  // place of s.id and fills the other seven with blanks and zeros, so scanStation can read either
  // kind; a station row has NULL in the first column, which is how resolveChunk tells them apart.
  return fmt::format(
      "SELECT r.item_id, r.station_id, '', '', 0, '', 0, '', '' FROM item_station_routes r WHERE r.item_id IN ({}) "
      "UNION ALL SELECT NULL, {} FROM kitchen_stations s",
      placeholders, kStationColumns);
}

// The second: the category rules of the items, as (item, station) pairs.
std::string categoryRulesSQL(std::string_view placeholders) {
  // Returns category rules for items with a rule of their own too; resolveChunk drops those rows.
  return fmt::format(
      "SELECT i.id, c.station_id FROM items i JOIN category_station_routes c ON c.category_id = i.category_id "
      "WHERE i.id IN ({})",
      placeholders);
}

// Two statements for one chunk of distinct ids. An item with a rule of its
// own never falls back to its category's, even when every station of its own
// rule is disabled: it then goes nowhere.
Status resolveChunk(const Context& ctx, db::Querier& q, std::span<const std::string> ids, stationsByItem& out) {
  // The text and the arguments serve both statements, as each has a single IN list over the same
  // ids.
  db::Placeholders p = db::inPlaceholders(ids);
  std::vector<KitchenStation> stations;
  std::vector<std::pair<std::string, std::string>> own_pairs;
  {
    // The block ends the first result's life before the second query is run.
    auto rows = q.Query(ctx, ownRulesAndStationsSQL(p.text), p.args);
    if (!rows) return Fail(Wrap(rows.error(), "resolve kitchen stations (items)"));
    while (rows->Next()) {
      std::optional<std::string> item_id;
      KitchenStation s;
      // item_id is optional because it is NULL for a station row. In a rule row only s.ID is
      // meaningful; the rest of s is filler.
      if (auto st = scanStation(*rows, s, item_id); !st) return Fail(Wrap(st.error(), "scan resolved kitchen station"));
      if (item_id) {
        own_pairs.emplace_back(std::move(*item_id), std::move(s.ID));
      } else {
        stations.push_back(std::move(s));
      }
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate resolved kitchen stations"));
  }
  // Must come before the map below is built: its values are positions in this vector and its keys
  // are views of the ID strings inside it, so sorting or growing the vector later would break
  // both. Stations with the same name are ordered by id, which keeps the result stable.
  std::sort(stations.begin(), stations.end(), [](const KitchenStation& a, const KitchenStation& b) {
    return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID);
  });
  // A station's place in name order, for the enabled ones only; a station
  // made or removed between the two statements is left out.
  std::unordered_map<std::string_view, size_t> enabled_rank;
  for (size_t i = 0; i < stations.size(); ++i) {
    // A disabled station still takes up its position, so the numbers may have gaps. With Bar,
    // Grill and Pass in name order and Grill disabled, the map holds Bar at 0 and Pass at 2.
    if (stations[i].Enabled) enabled_rank.emplace(stations[i].ID, i);
  }
  std::map<std::string, std::vector<size_t>, std::less<>> ranks;  // item id to its stations' places
  for (auto& [item_id, station_id] : own_pairs) {
    // The entry is made even when the station turns out to be disabled. An empty list is what
    // records that the item has a rule of its own; without it the item would wrongly fall back to
    // its category.
    auto& list = ranks[std::move(item_id)];
    if (auto it = enabled_rank.find(station_id); it != enabled_rank.end()) list.push_back(it->second);
  }
  // A snapshot of the items with their own rule, taken before the category rows add entries to
  // ranks. Testing ranks itself would not do: for an item whose category has two stations, the
  // first row creates the entry and the second would then be skipped. The views stay valid because
  // a std::map does not move its keys on insertion.
  std::set<std::string_view, std::less<>> own_rule;
  for (const auto& [item_id, list] : ranks) own_rule.insert(item_id);
  {
    auto rows = q.Query(ctx, categoryRulesSQL(p.text), p.args);
    if (!rows) return Fail(Wrap(rows.error(), "resolve kitchen stations (categories)"));
    // Both columns are NOT NULL text, read in place: an order's items
    // cost no copies of their ids here.
    const db::Stmt& row = rows->stmt();
    while (rows->Next()) {
      // These views point into the current row and last only until the next step, so the id is
      // copied where it becomes a key of ranks.
      const std::string_view item_id = row.Text(0);
      if (own_rule.contains(item_id)) continue;
      auto station = enabled_rank.find(row.Text(1));
      // The category's station is disabled or was not in the first result. No entry is made, so an
      // item with only such stations is absent from the result.
      if (station == enabled_rank.end()) continue;
      auto entry = ranks.find(item_id);
      if (entry == ranks.end()) entry = ranks.emplace(std::string(item_id), std::vector<size_t>{}).first;
      entry->second.push_back(station->second);
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate resolved kitchen stations"));
  }
  for (auto& [item_id, list] : ranks) {
    // An item whose own stations are all disabled is left out of the map rather than given an
    // empty list.
    if (list.empty()) continue;
    // Positions are in name order, so sorting the numbers sorts the stations. In the example
    // above, an item with rules for Pass, Grill and Bar has the list {2, 0}, which becomes {0, 2}:
    // Bar, then Pass.
    std::sort(list.begin(), list.end());
    std::vector<KitchenStation> resolved;
    resolved.reserve(list.size());
    // Copied, not moved, because several items may go to the same station.
    for (size_t r : list) resolved.push_back(stations[r]);
    // Ids are distinct across chunks, so emplace does not meet a key that is already there.
    out.emplace(item_id, std::move(resolved));
  }
  return Ok();
}

}  // namespace

// True together with ShowsOnDisplay for "both", so a caller should not treat the two as
// alternatives.
bool KitchenStation::PrintsTickets() const {
  return DestinationType == kDestinationPrinter || DestinationType == kDestinationBoth;
}

bool KitchenStation::ShowsOnDisplay() const {
  return DestinationType == kDestinationDisplay || DestinationType == kDestinationBoth;
}

// Compares exactly: "Printer", " printer" and the empty string are all refused. The wrapped error
// quotes the value, which makes stray blanks visible.
Status validateKitchenDestinationType(std::string_view destination_type) {
  if (destination_type == kDestinationPrinter || destination_type == kDestinationDisplay ||
      destination_type == kDestinationBoth) {
    return Ok();
  }
  return Fail(Errorw(fmt::format("kitchen station: invalid destination type {} (want printer, display or both)",
                                 Quote(destination_type)),
                     {ErrInvalidDestinationType}));
}

Result<std::vector<KitchenStation>> StationRepo::ListKitchenStations(const Context& ctx, db::Querier& q) const {
  // Disabled stations are listed too. The id settles the order of stations that share a name.
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM kitchen_stations s ORDER BY s.name, s.id", kStationColumns));
  if (!rows) return Fail(Wrap(rows.error(), "list kitchen stations"));
  std::vector<KitchenStation> out;
  while (rows->Next()) {
    KitchenStation s;
    if (auto st = scanStation(*rows, s); !st) return Fail(Wrap(st.error(), "scan kitchen station"));
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate kitchen stations"));
  return out;
}

Result<std::optional<KitchenStation>> StationRepo::GetKitchenStation(const Context& ctx, db::Querier& q,
                                                                     std::string_view id) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM kitchen_stations s WHERE s.id = ?", kStationColumns), id);
  if (!rows) return Fail(Wrap(rows.error(), "get kitchen station"));
  // No row is either a missing station or a failed read, and Err() tells which. A missing station
  // is an empty optional, not an error; the callers that need one turn it into ErrStationNotFound
  // themselves.
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "get kitchen station"));
    return std::optional<KitchenStation>();
  }
  KitchenStation s;
  if (auto st = scanStation(*rows, s); !st) return Fail(Wrap(st.error(), "get kitchen station"));
  return std::optional<KitchenStation>(std::move(s));
}

Result<std::string> StationRepo::CreateKitchenStation(const Context& ctx, db::Querier& q, std::string_view name,
                                                      std::string_view destination_type,
                                                      std::string_view printer_address) const {
  constexpr std::string_view kOp = "create kitchen station";
  // The type is checked first because checkPrinterAddress takes any type but "display" for one
  // that prints.
  if (auto st = validateKitchenDestinationType(destination_type); !st) return Fail(Wrap(st.error(), kOp));
  if (auto st = checkPrinterAddress(destination_type, printer_address); !st) return Fail(Wrap(st.error(), kOp));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), kOp));
  const destinationColumns d = dbDestinationColumns(destination_type);
  // Taken once so that created_at and updated_at of a new station are equal.
  const std::string at = now();
  // A new station starts enabled: the 1 among the values is fixed and not a parameter.
  auto r = q.Exec(ctx,
                  "INSERT INTO kitchen_stations (id, name, destination_type, destination_both, printer_address, "
                  "enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
                  *id, name, d.type, d.both, printer_address, at, at);
  if (!r) return Fail(Wrap(r.error(), kOp));
  return *id;
}

Status StationRepo::UpdateKitchenStation(const Context& ctx, db::Querier& q, std::string_view id,
                                         std::string_view name, std::string_view destination_type,
                                         std::string_view printer_address) const {
  constexpr std::string_view kOp = "update kitchen station";
  if (auto st = validateKitchenDestinationType(destination_type); !st) return Fail(Wrap(st.error(), kOp));
  // A change of type is checked against the address given in the same call, not the stored one.
  // Turning a display station into a printer station therefore needs its address passed along.
  if (auto st = checkPrinterAddress(destination_type, printer_address); !st) return Fail(Wrap(st.error(), kOp));
  const destinationColumns d = dbDestinationColumns(destination_type);
  // Leaves enabled and created_at alone; SetKitchenStationEnabled is the method that switches a
  // station on or off.
  auto r = q.Exec(ctx,
                  "UPDATE kitchen_stations SET name = ?, destination_type = ?, destination_both = ?, "
                  "printer_address = ?, updated_at = ? WHERE id = ?",
                  name, d.type, d.both, printer_address, now(), id);
  if (!r) return Fail(Wrap(r.error(), kOp));
  if (r->rows_affected == 0) return Fail(notFound(kOp, id));
  return Ok();
}

Status StationRepo::SetKitchenStationPrinterAddress(const Context& ctx, db::Querier& q, std::string_view id,
                                                    std::string_view printer_address) const {
  constexpr std::string_view kOp = "set kitchen station printer address";
  if (printer_address.empty()) {
    // Only a display station may be left without an address; the
    // condition rides on the update so the check and the write are one.
    auto r = q.Exec(ctx,
                    "UPDATE kitchen_stations SET printer_address = '', updated_at = ? "
                    "WHERE id = ? AND destination_type = 'display' AND destination_both = 0",
                    now(), id);
    if (!r) return Fail(Wrap(r.error(), kOp));
    // No row changed means that the station is missing or that it prints. The read below only
    // chooses between the two errors; the refusal itself has already been decided by the UPDATE.
    if (r->rows_affected > 0) return Ok();
    auto s = GetKitchenStation(ctx, q, id);
    if (!s) return Fail(Wrap(s.error(), kOp));
    if (!*s) return Fail(notFound(kOp, id));
    return Fail(Wrap(addressRequired((*s)->DestinationType), kOp));
  }
  // Passing "printer" here does not assume the stored type: the type matters only for an empty
  // address, and that case has returned above. What remains is the check of the address itself.
  if (auto st = checkPrinterAddress(kDestinationPrinter, printer_address); !st) return Fail(Wrap(st.error(), kOp));
  auto r = q.Exec(ctx, "UPDATE kitchen_stations SET printer_address = ?, updated_at = ? WHERE id = ?", printer_address,
                  now(), id);
  if (!r) return Fail(Wrap(r.error(), kOp));
  if (r->rows_affected == 0) return Fail(notFound(kOp, id));
  return Ok();
}

Status StationRepo::SetKitchenStationEnabled(const Context& ctx, db::Querier& q, std::string_view id,
                                             bool enabled) const {
  constexpr std::string_view kOp = "set kitchen station enabled";
  // The routes stay as they are, so enabling the station again brings them back into effect. While
  // it is disabled, an item routed only to it by its own rule goes nowhere.
  auto r = q.Exec(ctx, "UPDATE kitchen_stations SET enabled = ?, updated_at = ? WHERE id = ?", enabled, now(), id);
  if (!r) return Fail(Wrap(r.error(), kOp));
  if (r->rows_affected == 0) return Fail(notFound(kOp, id));
  return Ok();
}

Status StationRepo::SetItemStationRoutes(const Context& ctx, db::Querier& q, std::string_view item_id,
                                         std::span<const std::string> station_ids) const {
  // An empty list removes the item's own rule and hands it back to its category.
  return replaceStationRoutes(ctx, q, kItemRoutes, item_id, station_ids);
}

Status StationRepo::SetCategoryStationRoutes(const Context& ctx, db::Querier& q, std::string_view category_id,
                                             std::span<const std::string> station_ids) const {
  // Affects only items without a rule of their own.
  return replaceStationRoutes(ctx, q, kCategoryRoutes, category_id, station_ids);
}

Result<std::vector<std::string>> StationRepo::ItemStationRoutes(const Context& ctx, db::Querier& q,
                                                                std::string_view item_id) const {
  // The item's own rule as stored, without the fallback to the category; ResolveKitchenStations
  // gives the stations that actually apply.
  return stationRouteIDs(ctx, q, kItemRoutes.select_sql, item_id);
}

Result<std::vector<std::string>> StationRepo::CategoryStationRoutes(const Context& ctx, db::Querier& q,
                                                                    std::string_view category_id) const {
  return stationRouteIDs(ctx, q, kCategoryRoutes.select_sql, category_id);
}

Result<std::map<std::string, std::vector<std::string>>> StationRepo::AllCategoryStationRoutes(const Context& ctx,
                                                                                             db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT category_id, station_id FROM category_station_routes ORDER BY category_id, station_id");
  if (!rows) return Fail(Wrap(rows.error(), "all category station routes"));
  std::map<std::string, std::vector<std::string>> out;
  while (rows->Next()) {
    std::string category_id, station_id;
    if (auto st = rows->Scan(category_id, station_id); !st) {
      return Fail(Wrap(st.error(), "scan category station route"));
    }
    // A category without routes has no key in the map. The ORDER BY makes each list run in order
    // of station id.
    out[std::move(category_id)].push_back(std::move(station_id));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate category station routes"));
  return out;
}

Result<std::vector<ItemStationOverride>> StationRepo::ListItemStationOverrides(const Context& ctx,
                                                                              db::Querier& q) const {
  // Gives one row per item and station. Ordering by i.id after the name keeps the rows of two
  // items with the same name apart; if they mixed, the grouping below would split an item into
  // several entries.
  auto rows = q.Query(ctx,
                      "SELECT i.id, i.name, COALESCE(i.sku, ''), r.station_id FROM item_station_routes r "
                      "JOIN items i ON i.id = r.item_id ORDER BY i.name, i.id, r.station_id");
  if (!rows) return Fail(Wrap(rows.error(), "list item station overrides"));
  std::vector<ItemStationOverride> out;
  while (rows->Next()) {
    ItemStationOverride o;
    std::string station_id;
    if (auto st = rows->Scan(o.ItemID, o.Name, o.SKU, station_id); !st) {
      return Fail(Wrap(st.error(), "scan item station override"));
    }
    // Rows of one item follow each other: the first gives the item.
    if (out.empty() || out.back().ItemID != o.ItemID) out.push_back(std::move(o));
    // Runs for each row, including the first of an item, whose entry has just been added above. By
    // then o may be moved from, so the station goes to out.back().
    out.back().StationIDs.push_back(std::move(station_id));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate item station overrides"));
  return out;
}

Result<std::map<std::string, std::vector<KitchenStation>>> StationRepo::ResolveKitchenStations(
    const Context& ctx, db::Querier& q, std::span<const std::string> item_ids) const {
  // Repeated ids would cost room in the statements and could fall into different chunks; the
  // result is a map by item id either way.
  const std::vector<std::string> ids = db::dedupeIDs(item_ids);
  stationsByItem out;
  // With no ids there is nothing to ask, so no query is run. An id that leads to no enabled
  // station is simply missing from the result.
  if (ids.empty()) return out;
  // A sale has far fewer distinct items than a chunk holds, so this is two
  // queries; beyond kMaxIDsPerStatement ids, two more per chunk.
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) { return resolveChunk(ctx, q, chunk, out); });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<sales::OrderListEntry>> StationRepo::ListRecentOrdersForStation(const Context& ctx,
                                                                                   db::Querier& q,
                                                                                   std::string_view station_id,
                                                                                   int limit) const {
  if (limit <= 0) limit = kDefaultRecentOrders;
  // Newest first through idx_sales_created, as the whole shop's board, with
  // a line still to make that routes here.
  auto rows = q.Query(ctx,
                      "SELECT s.receipt_no, COALESCE(NULLIF(s.display_no, ''), s.receipt_no), "
                      "COALESCE(s.order_type, ''), s.order_status, COALESCE(s.order_status_updated_at, ''), "
                      "s.created_at, COALESCE(s.kitchen_print_failed_at, ''), COALESCE(s.receipt_print_failed_at, '') "
                      "FROM sales s "
                      "WHERE EXISTS (SELECT 1 FROM kitchen_stations k WHERE k.id = ?1 AND k.enabled = 1) AND " +
                          sales::OpenOrderCondition("s", "?3") +
                          " AND EXISTS (SELECT 1 FROM sale_lines l JOIN items i ON i.id = l.item_id "
                          "WHERE l.sale_id = s.id AND " +
                          std::string(kRoutedHere) + " AND " + sales::LineToMakeCondition("s", "l") +
                          ") ORDER BY s.created_at DESC LIMIT ?2",
                      station_id, limit, sales::OpenOrderSince(clock::Now()));
  if (!rows) return Fail(Wrap(rows.error(), "list recent orders for station"));
  std::vector<sales::OrderListEntry> out;
  while (rows->Next()) {
    sales::OrderListEntry o;
    if (auto st = rows->Scan(o.ReceiptNo, o.DisplayNo, o.OrderType, o.Status, o.StatusUpdatedAt, o.CreatedAt,
                             o.KitchenPrintFailedAt, o.ReceiptPrintFailedAt);
        !st) {
      return Fail(Wrap(st.error(), "scan recent order for station"));
    }
    out.push_back(std::move(o));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list recent orders for station"));
  return out;
}

Result<std::map<std::string, std::vector<StationOrderLine>>> StationRepo::ListStationOrderLines(
    const Context& ctx, db::Querier& q, std::string_view station_id, std::span<const std::string> receipts) const {
  std::map<std::string, std::vector<StationOrderLine>> out;
  // A receipt given twice must not be read in two chunks, or its lines would be listed twice.
  const std::vector<std::string> ids = db::dedupeIDs(receipts);
  if (ids.empty()) return out;
  // A row with what is needed to process it: l is the part handed to the caller, the other fields
  // serve only to match returns and modifiers.
  struct line {
    std::string receipt, sale_id, id, key;
    StationOrderLine l;
  };
  std::vector<line> lines;
  std::vector<std::string> sale_ids;
  auto st = db::ForEachIDChunk(std::span<const std::string>(ids), [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    // The station is bound first because kRoutedHere names it as ?1, and the receipts of the chunk
    // follow. The join to items leaves out lines without an item, and gift vouchers are excluded.
    // The order by receipt and line number carries through to the result.
    auto rows = q.Query(ctx,
                        "SELECT s.receipt_no, s.id, l.id, COALESCE(l.item_id, ''), COALESCE(l.variant_id, ''), "
                        "l.unit_price, l.order_type, l.name_snapshot, l.quantity "
                        "FROM sales s JOIN sale_lines l ON l.sale_id = s.id JOIN items i ON i.id = l.item_id "
                        "WHERE i.item_type <> 'gift_voucher' AND " +
                            std::string(kRoutedHere) + " AND s.receipt_no IN (" + p.text +
                            ") ORDER BY s.receipt_no, l.line_no",
                        station_id, p.args);
    if (!rows) return Fail(Wrap(rows.error(), "list station order lines"));
    while (rows->Next()) {
      line x;
      std::string item, variant, order_type;
      int64_t price = 0;
      if (auto st = rows->Scan(x.receipt, x.sale_id, x.id, item, variant, price, order_type, x.l.Name, x.l.Qty); !st) {
        return Fail(Wrap(st.error(), "scan station order line"));
      }
      // A return is matched by kind of line, not by line id. The price and order type belong to
      // the key, so an item sold at two prices is two kinds. This text must be built exactly as in
      // the query of returns below, with a missing variant as an empty string in both.
      x.key = fmt::format("{}|{}|{}|{}", item, variant, price, order_type);
      // Relies on the ORDER BY: the rows of a sale come together, so comparing with the last id is
      // enough to list it once.
      if (sale_ids.empty() || sale_ids.back() != x.sale_id) sale_ids.push_back(x.sale_id);
      lines.push_back(std::move(x));
    }
    return rows->Err() ? Ok() : Fail(Wrap(rows->Err().error(), "list station order lines"));
  });
  if (!st) return Fail(st.error());

  // What the completed returns took back, by sale and kind of line; it comes
  // off that kind's lines in their order.
  // In thousandths, so the parts of a weighed line add up to it exactly.
  std::map<std::pair<std::string, std::string>, int64_t> returned;
  st = db::ForEachIDChunk(std::span<const std::string>(sale_ids), [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    // Only completed returns linked to these sales count. They are summed by the same four values
    // that make up the key, and for the whole sale. That fits this station's lines because routing
    // depends on the item alone: all lines of one kind go to the same stations.
    auto rows = q.Query(ctx,
                        "SELECT k.original_sale_id, COALESCE(rl.item_id, ''), COALESCE(rl.variant_id, ''), "
                        "rl.unit_price, rl.order_type, SUM(" + sales::QtyThousandthsSQL("rl.quantity") +
                            ") FROM sale_links k "
                        "JOIN sales rs ON rs.id = k.sale_id AND rs.sale_type = 'return' AND rs.status = 'completed' "
                        "JOIN sale_lines rl ON rl.sale_id = rs.id WHERE k.original_sale_id IN (" +
                            p.text +
                            ") GROUP BY k.original_sale_id, COALESCE(rl.item_id, ''), COALESCE(rl.variant_id, ''), "
                            "rl.unit_price, rl.order_type",
                        p.args);
    if (!rows) return Fail(Wrap(rows.error(), "list station order lines: returns"));
    while (rows->Next()) {
      std::string sale, item, variant, order_type;
      int64_t price = 0, qty = 0;
      if (auto st = rows->Scan(sale, item, variant, price, order_type, qty); !st) {
        return Fail(Wrap(st.error(), "scan station order return"));
      }
      returned[{sale, fmt::format("{}|{}|{}|{}", item, variant, price, order_type)}] += qty;
    }
    return rows->Err() ? Ok() : Fail(Wrap(rows->Err().error(), "list station order lines: returns"));
  });
  if (!st) return Fail(st.error());

  std::vector<std::string> kept_ids;
  std::vector<line*> kept;
  // By reference, because kept stores pointers into lines; the vector must not grow from here on.
  for (auto& x : lines) {
    int64_t to_make = sales::QtyThousandths(x.l.Qty);
    if (auto it = returned.find({x.sale_id, x.key}); it != returned.end() && it->second > 0) {
      // Takes no more than this line holds and leaves the rest for the next line of the kind. With
      // lines of 2 and 3 and 4 returned, the first gives min(4000, 2000) = 2000 and has nothing
      // left; the second gives min(2000, 3000) = 2000 and stays with 1.
      const int64_t back = std::min(it->second, to_make);
      it->second -= back;
      // A line from which nothing is taken keeps its quantity just as it was read.
      if (back > 0) x.l.Qty = sales::QtyOfThousandths(to_make - back);
      to_make -= back;
    }
    // Lines taken back in full are dropped before the modifiers are read, so none are fetched for
    // them.
    if (to_make <= 0) continue;
    kept_ids.push_back(x.id);
    kept.push_back(&x);
  }
  std::map<std::string, std::vector<std::string>> modifiers;
  st = db::ForEachIDChunk(std::span<const std::string>(kept_ids), [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    // Ordered by rowid, so the names of each line keep that order. A line's id falls into one
    // chunk only, so chunking does not disturb it.
    auto rows = q.Query(ctx,
                        "SELECT sale_line_id, option_name_snapshot FROM sale_line_modifiers WHERE sale_line_id IN (" +
                            p.text + ") ORDER BY rowid",
                        p.args);
    if (!rows) return Fail(Wrap(rows.error(), "list station order lines: modifiers"));
    while (rows->Next()) {
      std::string id, name;
      if (auto st = rows->Scan(id, name); !st) return Fail(Wrap(st.error(), "scan station order modifier"));
      modifiers[id].push_back(std::move(name));
    }
    return rows->Err() ? Ok() : Fail(Wrap(rows->Err().error(), "list station order lines: modifiers"));
  });
  if (!st) return Fail(st.error());
  for (line* x : kept) {
    if (auto it = modifiers.find(x->id); it != modifiers.end()) x->l.Modifiers = std::move(it->second);
    // Lines are appended in the order of the first query. A receipt that is unknown, has no line
    // for this station or had everything returned gets no key in the map.
    out[x->receipt].push_back(std::move(x->l));
  }
  return out;
}

}  // namespace cv::kitchen
