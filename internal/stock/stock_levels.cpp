// Low stock: what has fallen below its item's reorder level, by item and by
// variant, across every location or at one.
#include "internal/stock/stock_levels.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "internal/db/db.h"
#include "internal/db/retired_name.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {

void to_json(nlohmann::json& j, const LowStockItem& v) {
  j = nlohmann::json{{"item_id", v.ItemID},
                     {"name", v.Name},
                     {"sku", v.SKU},
                     {"location_id", v.LocationID},
                     {"location_name", v.LocationName},
                     {"current_qty", v.CurrentQty},
                     {"reorder_level", v.ReorderLevel},
                     {"lead_time_days", v.LeadTimeDays}};
  if (!v.VariantID.empty()) j["variant_id"] = v.VariantID;
  if (!v.VariantName.empty()) j["variant_name"] = v.VariantName;
  if (!v.CategoryID.empty()) j["category_id"] = v.CategoryID;
  if (v.NotStockedHere) j["not_stocked_here"] = true;
}

namespace {

// The two kinds of row differ only in what a stock key is and which names
// and flags they read.
struct lowStockShape {
  std::string_view from;         // the rows listed, with i the item
  std::string_view key;          // the listed row's id
  std::string_view inv_column;   // the inventory column holding that id
  std::string_view sku;          // the SKU shown
  std::string_view variant;      // variant id and name, or two blanks
  std::string_view has_variant;  // whether the row stands for active variants
  std::string_view where;        // extra conditions
  std::string_view order;
  std::string_view query_ctx, scan_ctx, iterate_ctx;
};

const lowStockShape kItemRows{"items i",
                              "i.id",
                              "item_id",
                              "i.sku",
                              "'', ''",
                              "EXISTS (SELECT 1 FROM item_variants av WHERE av.item_id = i.id AND av.is_active = 1)",
                              "1",
                              "i.name, sl.name",
                              "query low stock",
                              "scan low stock item",
                              "iterate low stock"};
// A variant is compared with its item's reorder level and never stands in
// for other variants.
const lowStockShape kVariantRows{"item_variants v JOIN items i ON i.id = v.item_id",
                                 "v.id",
                                 "variant_id",
                                 "v.sku",
                                 "v.id, v.name",
                                 "0",
                                 "v.is_active = 1",
                                 "i.name, v.name, sl.name",
                                 "query variant low stock",
                                 "scan variant low stock item",
                                 "iterate variant low stock"};

// What a read of the list is for: its rows, or a page of them (LIMIT ?2
// OFFSET ?3).
enum class lowStockRead { kRows, kPage };

// Every row listed below its level, with its inventory row at the location
// ?1 (any location without one) and whether it has rows elsewhere. Every
// location: each row of the item, or the item once without one. At a
// location: a row there; an item without one there but with rows elsewhere
// only while ?4 (the location exists and stock may not go below zero); and
// an item with neither only when it stands for itself (no active variant).
// The count keeps the same rule in the marks the writes keep for it
// (migrations/164_low_stock_tally.sql); the list's tests hold them together.
std::string lowStockSQL(const lowStockShape& s, bool at_location, lowStockRead read) {
  const std::string elsewhere =
      fmt::format("(inv.id IS NULL AND EXISTS (SELECT 1 FROM inventory o WHERE o.{} = {}))", s.inv_column, s.key);
  const std::string rule =
      at_location ? fmt::format("AND (NOT {0} OR ?4) AND NOT (inv.id IS NULL AND NOT {0} AND {1})", elsewhere,
                                s.has_variant)
                  : fmt::format("AND NOT (inv.id IS NULL AND {})", s.has_variant);
  const std::string rows = fmt::format(
      "FROM {from} LEFT JOIN inventory inv ON inv.{col} = {key}{at} "
      "LEFT JOIN stock_locations sl ON sl.id = inv.location_id "
      "WHERE {where} AND i.stock_untracked = 0 AND i.reorder_level > 0 "
      "AND COALESCE(inv.quantity, 0) < i.reorder_level {rule}",
      fmt::arg("col", s.inv_column), fmt::arg("key", s.key), fmt::arg("from", s.from),
      fmt::arg("at", at_location ? " AND inv.location_id = ?1" : ""), fmt::arg("where", s.where),
      fmt::arg("rule", rule));
  return fmt::format(
      "SELECT i.id, i.name, COALESCE({sku}, ''), {variant}, COALESCE(inv.location_id, ''), "
      "COALESCE(sl.name, ''), COALESCE(inv.quantity, 0), i.reorder_level, inv.id IS NOT NULL, {elsewhere} "
      "{rows} ORDER BY {order}{page}",
      fmt::arg("sku", s.sku), fmt::arg("variant", s.variant), fmt::arg("elsewhere", elsewhere),
      fmt::arg("rows", rows), fmt::arg("order", s.order),
      fmt::arg("page", read == lowStockRead::kPage ? " LIMIT ?2 OFFSET ?3" : ""));
}

struct location {
  std::string id;
  std::optional<std::string> name;  // as shown; none when no such location
};

// The parameters of a read of the list: ?1 the location, ?2 and ?3 the
// page, ?4 whether the location's list holds items stocked only elsewhere;
// up to the last the read names (SQLite refuses one past it).
std::vector<db::Value> lowStockArgs(const location* at, bool allow_negative, lowStockRead read, int64_t limit,
                                    int64_t offset) {
  std::vector<db::Value> args{db::Value(at ? at->id : std::string()), db::Value(limit), db::Value(offset),
                              db::Value(static_cast<int64_t>(at && at->name && !allow_negative))};
  args.resize(at ? 4 : read == lowStockRead::kPage ? 3 : 0);
  return args;
}

// Hands each listed row of the read to take, in the list's order.
Status visitLowStock(const Context& ctx, db::Querier& db, const lowStockShape& shape, const location* at,
                     bool allow_negative, lowStockRead read, int64_t limit, int64_t offset,
                     const std::function<void(LowStockItem&&)>& take) {
  const std::string sql = lowStockSQL(shape, at != nullptr, read);
  auto rows = db.Query(ctx, sql, lowStockArgs(at, allow_negative, read, limit, offset));
  if (!rows) return Fail(Wrap(rows.error(), shape.query_ctx));
  while (rows->Next()) {
    LowStockItem v;
    bool here = false, elsewhere = false;
    if (auto st = rows->Scan(v.ItemID, v.Name, v.SKU, v.VariantID, v.VariantName, v.LocationID, v.LocationName,
                             v.CurrentQty, v.ReorderLevel, here, elsewhere);
        !st) {
      return Fail(Wrap(st.error(), shape.scan_ctx));
    }
    if (!at) {
      v.LocationName = db::stripRetireMangle(v.LocationName, v.LocationID);
      take(std::move(v));
      continue;
    }
    if (here || elsewhere) {
      v.LocationID = at->id;
      v.LocationName = at->name.value_or("");
    } else {
      v.LocationID.clear();
      v.LocationName.clear();
    }
    v.NotStockedHere = elsewhere;
    take(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), shape.iterate_ctx));
  return Ok();
}

// The location asked about, with its name as shown; nothing for every location.
Result<std::optional<location>> lowStockLocation(const Context& ctx, db::Querier& q, std::string_view location_id) {
  std::optional<location> at;
  if (!location_id.empty()) {
    at = location{std::string(location_id), std::nullopt};
    std::string name;
    auto st = q.QueryRow(ctx, "SELECT name FROM stock_locations WHERE id = ?", location_id).Scan(name);
    if (st) {
      at->name = db::stripRetireMangle(name, location_id);
    } else if (!Is(st.error(), db::ErrNoRows)) {
      return Fail(Wrap(st.error(), "query low stock"));
    }
  }
  return at;
}

// How many item rows and how many variant rows the list holds, read from
// the tally the writes keep (migration 164), never from the rows: an item
// kind's marks at the location (0 items, 1 variants) and once (2, 3). At a
// location that lists what is stocked only elsewhere, those are the ones
// with rows somewhere (here, once) but none at the location (here, there).
struct lowStockCounts {
  int64_t items = 0, variants = 0;
};
Result<lowStockCounts> countLowStock(const Context& ctx, db::Querier& q, const location* at, bool allow_negative) {
  constexpr std::string_view kSums =
      "SELECT COALESCE(SUM(CASE WHEN kind IN (0, 2) THEN n END), 0), "
      "COALESCE(SUM(CASE WHEN kind IN (1, 3) THEN n END), 0) FROM ";
  lowStockCounts out;
  auto st = at ? q.QueryRow(ctx,
                            std::string(kSums) +
                                "(SELECT kind, CASE WHEN kind < 2 THEN low - ?2 * here ELSE low + ?2 * here END AS n "
                                "FROM low_stock_tally WHERE (kind IN (0, 1) AND location_id = ?1) "
                                "OR (kind IN (2, 3) AND location_id = ''))",
                            at->id, static_cast<int64_t>(at->name && !allow_negative))
                     .Scan(out.items, out.variants)
               : q.QueryRow(ctx, std::string(kSums) + "(SELECT kind, low AS n FROM low_stock_tally)")
                     .Scan(out.items, out.variants);
  if (!st) return Fail(Wrap(st.error(), "count low stock"));
  return out;
}

}  // namespace

Result<std::vector<LowStockItem>> StockRepo::LowStockItemsFor(const Context& ctx, db::Querier& q,
                                                              std::string_view location_id, bool allow_negative) const {
  auto at = lowStockLocation(ctx, q, location_id);
  if (!at) return Fail(at.error());
  std::vector<LowStockItem> out;
  auto keep = [&](LowStockItem&& v) { out.push_back(std::move(v)); };
  for (const lowStockShape* shape : {&kItemRows, &kVariantRows}) {
    if (auto st = visitLowStock(ctx, q, *shape, *at ? &**at : nullptr, allow_negative, lowStockRead::kRows, 0, 0, keep);
        !st) {
      return Fail(st.error());
    }
  }
  return out;
}

Result<LowStockPage> StockRepo::LowStockPageFor(const Context& ctx, db::Querier& q, std::string_view location_id,
                                                bool allow_negative, int64_t offset, int64_t limit) const {
  auto at = lowStockLocation(ctx, q, location_id);
  if (!at) return Fail(at.error());
  const location* where = *at ? &**at : nullptr;
  // The item rows come first, then the variant rows: the page is cut from
  // each in turn, SQLite sorting no more of them than the page reaches.
  LowStockPage out;
  int64_t from = std::max<int64_t>(offset, 0), left = std::max<int64_t>(limit, 0);
  auto keep = [&](LowStockItem&& v) { out.Rows.push_back(std::move(v)); };
  auto counts = countLowStock(ctx, q, where, allow_negative);
  if (!counts) return Fail(counts.error());
  for (const lowStockShape* shape : {&kItemRows, &kVariantRows}) {
    const int64_t* n = shape == &kItemRows ? &counts->items : &counts->variants;
    out.Total += *n;
    if (left > 0 && from < *n) {
      const size_t before = out.Rows.size();
      if (auto st = visitLowStock(ctx, q, *shape, where, allow_negative, lowStockRead::kPage, left, from, keep); !st) {
        return Fail(st.error());
      }
      left -= static_cast<int64_t>(out.Rows.size() - before);
    }
    from = std::max<int64_t>(from - *n, 0);
  }
  return out;
}

Result<std::vector<LowStockItem>> StockRepo::GetLowStockItems(const Context& ctx, db::Querier& q,
                                                              std::string_view location_id) const {
  return LowStockItemsFor(ctx, q, location_id, false);
}

}  // namespace cv::stock
