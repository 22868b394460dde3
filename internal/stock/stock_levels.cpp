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

// Every row below its level, with its inventory row at the location (any
// location when it is empty) and whether it has rows elsewhere.
std::string lowStockSQL(const lowStockShape& s, bool at_location) {
  return fmt::format(
      "SELECT i.id, i.name, COALESCE({sku}, ''), {variant}, COALESCE(inv.location_id, ''), "
      "COALESCE(sl.name, ''), COALESCE(inv.quantity, 0), i.reorder_level, inv.id IS NOT NULL, "
      "inv.id IS NULL AND EXISTS (SELECT 1 FROM inventory o WHERE o.{col} = {key}), {has_variant} "
      "FROM {from} LEFT JOIN inventory inv ON inv.{col} = {key}{at} "
      "LEFT JOIN stock_locations sl ON sl.id = inv.location_id "
      "WHERE {where} AND i.stock_untracked = 0 AND i.reorder_level > 0 "
      "AND COALESCE(inv.quantity, 0) < i.reorder_level ORDER BY {order}",
      fmt::arg("sku", s.sku), fmt::arg("variant", s.variant), fmt::arg("col", s.inv_column), fmt::arg("key", s.key),
      fmt::arg("has_variant", s.has_variant), fmt::arg("from", s.from),
      fmt::arg("at", at_location ? " AND inv.location_id = ?" : ""), fmt::arg("where", s.where),
      fmt::arg("order", s.order));
}

struct location {
  std::string id;
  std::optional<std::string> name;  // as shown; none when no such location
};

// Hands each listed row to take, in the list's order.
Status visitLowStock(const Context& ctx, db::Querier& db, const lowStockShape& shape, const location* at,
                     bool allow_negative, const std::function<void(LowStockItem&&)>& take) {
  const std::string sql = lowStockSQL(shape, at != nullptr);
  auto rows = at ? db.Query(ctx, sql, at->id) : db.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), shape.query_ctx));
  while (rows->Next()) {
    LowStockItem v;
    bool here = false, elsewhere = false, has_active_variants = false;
    if (auto st = rows->Scan(v.ItemID, v.Name, v.SKU, v.VariantID, v.VariantName, v.LocationID, v.LocationName,
                             v.CurrentQty, v.ReorderLevel, here, elsewhere, has_active_variants);
        !st) {
      return Fail(Wrap(st.error(), shape.scan_ctx));
    }
    if (!at) {
      // Every location: each row of the item, or the item once without one.
      if (!here && has_active_variants) continue;
      v.LocationName = db::stripRetireMangle(v.LocationName, v.LocationID);
      take(std::move(v));
      continue;
    }
    if (elsewhere && !(at->name && !allow_negative)) continue;
    if (!here && !elsewhere && has_active_variants) continue;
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

Status visitLowStockAt(const Context& ctx, db::Querier& q, std::string_view location_id, bool allow_negative,
                       const std::function<void(LowStockItem&&)>& take) {
  auto at = lowStockLocation(ctx, q, location_id);
  if (!at) return Fail(at.error());
  for (const lowStockShape* shape : {&kItemRows, &kVariantRows}) {
    if (auto st = visitLowStock(ctx, q, *shape, *at ? &**at : nullptr, allow_negative, take); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<LowStockItem>> StockRepo::LowStockItemsFor(const Context& ctx, db::Querier& q,
                                                              std::string_view location_id, bool allow_negative) const {
  std::vector<LowStockItem> out;
  auto keep = [&](LowStockItem&& v) { out.push_back(std::move(v)); };
  if (auto st = visitLowStockAt(ctx, q, location_id, allow_negative, keep); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<LowStockPage> StockRepo::LowStockPageFor(const Context& ctx, db::Querier& q, std::string_view location_id,
                                                bool allow_negative, int64_t offset, int64_t limit) const {
  LowStockPage out;
  const int64_t from = std::max<int64_t>(offset, 0), to = from + std::max<int64_t>(limit, 0);
  auto take = [&](LowStockItem&& v) {
    if (out.Total >= from && out.Total < to) out.Rows.push_back(std::move(v));
    ++out.Total;
  };
  if (auto st = visitLowStockAt(ctx, q, location_id, allow_negative, take); !st) return Fail(st.error());
  return out;
}

Result<std::vector<LowStockItem>> StockRepo::GetLowStockItems(const Context& ctx, db::Querier& q,
                                                              std::string_view location_id) const {
  return LowStockItemsFor(ctx, q, location_id, false);
}

}  // namespace cv::stock
