// Stock locations: the main location stock falls back to, and the places a
// shop adds, renames and retires.
#include "internal/db/db.h"
#include "internal/db/retired_name.h"
#include "internal/db/uuid.h"
#include "internal/stock/locations_repo.h"

namespace cv::stock {

// DeactivateStockLocation attaches one of these next to the cause, so a caller can tell which step
// failed while the message stays that of the cause.
const Error ErrLocationUsageCheck("stock location usage check failed");
const Error ErrActiveLocationCount("active stock location count failed");

namespace {

constexpr std::string_view kMainLocationID = "loc_main";
// Quantities are real numbers: what arithmetic leaves below this is no stock.
constexpr double kStockDust = 1e-9;

// Runs a query without parameters and lets scan fill one T per row. The three context strings tell
// apart a failed query, a row that could not be read and a walk that broke off. Any failure
// discards the rows read so far; no rows give an empty list.
template <class T, class ScanFn>
Result<std::vector<T>> listLocations(const Context& ctx, db::Querier& db, std::string_view sql,
                                     std::string_view query_ctx, std::string_view scan_ctx,
                                     std::string_view iterate_ctx, ScanFn scan) {
  auto rows = db.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), query_ctx));
  std::vector<T> out;
  while (rows->Next()) {
    T v;
    if (auto st = scan(*rows, v); !st) return Fail(Wrap(st.error(), scan_ctx));
    out.push_back(std::move(v));
  }
  // Next also returns false when reading fails, so without this check a broken walk would pass for
  // a complete, shorter list.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), iterate_ctx));
  return out;
}

}  // namespace

// With "loc_main" present and a location "a0" named "Main", the answer is "a0", the smaller id;
// had the other been "z9", it would be "loc_main". A main location that was renamed is still found
// by its id.
Result<std::string> LocationsRepo::EnsureStockLocation(const Context& ctx, db::Querier& q) const {
  std::string id;
  // The first by id of the location named "Main" and the main one: each an
  // index probe (an OR of the two would have SQLite merge and sort them).
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE(MIN(id), '') FROM (SELECT id FROM stock_locations WHERE name = 'Main' "
                       "UNION ALL SELECT id FROM stock_locations WHERE id = ?)",
                       kMainLocationID)
                .Scan(id);
  // MIN over no rows yields one row holding NULL, which COALESCE turns into an empty string; an
  // empty id thus means that neither location exists.
  if (st && !id.empty()) return id;
  if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(st.error());
  // Reached only when neither the id nor the name is taken, so the insert meets no row of its own
  // kind. is_active is left to the column's default.
  if (auto r = q.Exec(ctx, "INSERT INTO stock_locations (id, name) VALUES (?, 'Main')", kMainLocationID); !r) {
    return Fail(r.error());
  }
  return std::string(kMainLocationID);
}

Result<std::string> LocationsRepo::CreateStockLocation(const Context& ctx, db::Querier& q,
                                                       std::string_view name) const {
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create stock location"));
  // Names are unique in the table, retired rows included, so a taken name comes back as the error
  // of this insert.
  if (auto r = q.Exec(ctx, "INSERT INTO stock_locations (id, name, is_active) VALUES (?, ?, 1)", *id, name); !r) {
    return Fail(Wrap(r.error(), "create stock location"));
  }
  return *id;
}

Status LocationsRepo::RenameStockLocation(const Context& ctx, db::Querier& q, std::string_view id,
                                          std::string_view name) const {
  auto r = q.Exec(ctx, "UPDATE stock_locations SET name = ? WHERE id = ?", name, id);
  if (!r) return Fail(Wrap(r.error(), "rename stock location"));
  // SQLite counts the rows the WHERE clause matched, even if the value stays the same. Renaming to
  // the current name therefore succeeds, and zero means an unknown id.
  if (r->rows_affected == 0) return Fail(Errorf("rename stock location: {} not found", id));
  return Ok();
}

// Changes the flag without looking at stock, registers or the number of active locations;
// DeactivateStockLocation makes those checks first.
Status LocationsRepo::SetStockLocationActive(const Context& ctx, db::Querier& q, std::string_view id,
                                             bool active) const {
  auto r = q.Exec(ctx, "UPDATE stock_locations SET is_active = ? WHERE id = ?", active, id);
  if (!r) return Fail(Wrap(r.error(), "set stock location active"));
  if (r->rows_affected == 0) return Fail(Errorf("set stock location active: {} not found", id));
  return Ok();
}

Result<bool> LocationsRepo::StockLocationInUse(const Context& ctx, db::Querier& q, std::string_view id) const {
  // Each inventory row is judged by itself, not the sum: 3 of one item and -3 of another still
  // count as stock. abs makes negative quantities count too. -0.01 is in use, 0.0000000005 is not,
  // and exactly 1e-9 is not either. An unknown id gives false.
  auto r = q.QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM inventory WHERE location_id = ?1 AND abs(quantity) > ?2) "
                      "OR EXISTS (SELECT 1 FROM registers WHERE location_id = ?1 AND is_active = 1)",
                      id, kStockDust)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "check stock location in use"));
  return *r != 0;
}

Result<std::vector<StockLocation>> LocationsRepo::ListActiveStockLocations(const Context& ctx, db::Querier& q) const {
  // Names come out as stored here, without the stripping that the two lists of all locations do.
  return listLocations<StockLocation>(ctx, q, "SELECT id, name FROM stock_locations WHERE is_active = 1 ORDER BY name",
                                      "list active stock locations", "scan active stock location",
                                      "iterate active stock locations",
                                      [](db::Rows& rows, StockLocation& l) { return rows.Scan(l.ID, l.Name); });
}

Result<std::vector<StockLocation>> LocationsRepo::ListStockLocations(const Context& ctx, db::Querier& q) const {
  return listLocations<StockLocation>(ctx, q, "SELECT id, name FROM stock_locations ORDER BY name",
                                      "list stock locations", "scan stock location", "iterate stock locations",
                                      [](db::Rows& rows, StockLocation& l) {
                                        if (auto st = rows.Scan(l.ID, l.Name); !st) return st;
                                        // A row with id "x1" stored as "Van~x1" shows as "Van".
                                        // The sorting happened in the query, so it follows the
                                        // stored name, not the shown one.
                                        l.Name = db::stripRetireMangle(l.Name, l.ID);
                                        return Ok();
                                      });
}

Result<LocationDeactivation> LocationsRepo::DeactivateStockLocation(const Context& ctx, db::Querier& q,
                                                                   std::string_view id) const {
  // All three steps have to run on *tx, not on q: the answers of the two checks must still hold
  // when the update is made. Each return before Commit leaves the locations as they were.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "deactivate stock location"));
  auto in_use = StockLocationInUse(ctx, *tx, id);
  if (!in_use) return Fail(Errorw(in_use.error().message(), {ErrLocationUsageCheck, in_use.error()}));
  if (*in_use) return LocationDeactivation::kInUse;
  auto active = CountActiveStockLocations(ctx, *tx);
  if (!active) return Fail(Errorw(active.error().message(), {ErrActiveLocationCount, active.error()}));
  // The count still includes the location about to be retired, so 2 is the least that leaves one
  // active.
  if (*active < 2) return LocationDeactivation::kLastLocation;
  if (auto st = SetStockLocationActive(ctx, *tx, id, false); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "deactivate stock location"));
  return LocationDeactivation::kDeactivated;
}

Result<int64_t> LocationsRepo::CountActiveStockLocations(const Context& ctx, db::Querier& q) const {
  auto r = q.QueryRow(ctx, "SELECT COUNT(*) FROM stock_locations WHERE is_active = 1").Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "count active stock locations"));
  return *r;
}

Result<std::vector<StockLocationAdmin>> LocationsRepo::ListStockLocationsForAdmin(const Context& ctx,
                                                                                  db::Querier& q) const {
  // Comparing in the query gives a plain 0 or 1 for the bool. Names are stripped of their own id
  // as in ListStockLocations, again after the sorting.
  return listLocations<StockLocationAdmin>(
      ctx, q, "SELECT id, name, is_active = 1 FROM stock_locations ORDER BY name", "list stock locations for admin",
      "scan stock location admin", "iterate stock locations for admin", [](db::Rows& rows, StockLocationAdmin& l) {
        if (auto st = rows.Scan(l.ID, l.Name, l.IsActive); !st) return st;
        l.Name = db::stripRetireMangle(l.Name, l.ID);
        return Ok();
      });
}

}  // namespace cv::stock
