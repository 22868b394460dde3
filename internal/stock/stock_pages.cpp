// The stock screen's lists a page at a time: the tracked items of a page,
// their stock levels, and the running-out count read from what sells.
#include "internal/stock/stock_pages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>

#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/retired_name.h"
#include "internal/db/search_fold.h"
#include "internal/stock/stock_internal.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {

namespace {

// The running-out count reads the levels of this many selling items at a time.
constexpr size_t kRunningOutChunk = 500;

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The listed items' levels (the list drives each read: "+" keeps SQLite off
// the index of every active item): their own balances, their active
// variants' balances, and what was never stocked (an item without active variants and
// without a balance of its own, or an active variant without one) at the
// main location (?2, ?3).
constexpr std::string_view kLevelsOf =
    "SELECT i.id, i.name, COALESCE(i.sku, ''), '', '', inv.location_id, COALESCE(sl.name, ''), "
    "COALESCE(inv.quantity, 0), COALESCE(i.reorder_level, 0), COALESCE(i.lead_time_days, 0), "
    "COALESCE(i.category_id, '') FROM items i JOIN inventory inv ON inv.item_id = i.id "
    "LEFT JOIN stock_locations sl ON sl.id = inv.location_id "
    "WHERE i.id IN (SELECT value FROM json_each(?1)) AND +i.is_active = 1 AND i.stock_untracked = 0 "
    "UNION ALL "
    "SELECT i.id, i.name, COALESCE(v.sku, ''), v.id, v.name, inv.location_id, COALESCE(sl.name, ''), "
    "COALESCE(inv.quantity, 0), COALESCE(i.reorder_level, 0), COALESCE(i.lead_time_days, 0), "
    "COALESCE(i.category_id, '') FROM item_variants v JOIN items i ON i.id = v.item_id "
    "JOIN inventory inv ON inv.item_id IS NULL AND inv.variant_id = v.id "
    "LEFT JOIN stock_locations sl ON sl.id = inv.location_id "
    "WHERE v.item_id IN (SELECT value FROM json_each(?1)) AND v.is_active = 1 AND +i.is_active = 1 "
    "AND i.stock_untracked = 0 "
    "UNION ALL "
    "SELECT i.id, i.name, COALESCE(i.sku, ''), '', '', ?2, ?3, 0, COALESCE(i.reorder_level, 0), "
    "COALESCE(i.lead_time_days, 0), COALESCE(i.category_id, '') FROM items i "
    "WHERE i.id IN (SELECT value FROM json_each(?1)) AND +i.is_active = 1 AND i.stock_untracked = 0 "
    "AND NOT EXISTS (SELECT 1 FROM inventory n WHERE n.item_id = i.id) "
    "AND NOT EXISTS (SELECT 1 FROM item_variants av WHERE av.item_id = i.id AND av.is_active = 1) "
    "UNION ALL "
    "SELECT i.id, i.name, COALESCE(v.sku, ''), v.id, v.name, ?2, ?3, 0, COALESCE(i.reorder_level, 0), "
    "COALESCE(i.lead_time_days, 0), COALESCE(i.category_id, '') FROM item_variants v JOIN items i ON i.id = v.item_id "
    "WHERE v.item_id IN (SELECT value FROM json_each(?1)) AND v.is_active = 1 AND +i.is_active = 1 "
    "AND i.stock_untracked = 0 "
    "AND NOT EXISTS (SELECT 1 FROM inventory n WHERE n.item_id IS NULL AND n.variant_id = v.id)";

}  // namespace

std::string idListJSON(std::span<const std::string> ids) {
  return nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump();
}

Result<TrackedItemsPage> StockRepo::ListTrackedItemsPage(const Context& ctx, db::Querier& q,
                                                         const TrackedItemsQuery& page) const {
  // Along the index of the tracked items on the name: a page reads the index
  // up to itself and its own rows, where naming no index SQLite takes that of
  // every active item and sorts the whole catalogue for each page.
  std::string sql =
      "SELECT i.id, i.name, COALESCE(i.sku, '') FROM items i INDEXED BY idx_items_stock_name "
      "WHERE i.is_active = 1 AND i.stock_untracked = 0";
  std::vector<db::Value> args;
  if (const std::string folded = db::SearchFold(page.Search); !folded.empty()) {
    sql +=
        " AND (instr(cv_search_fold(i.name), ?1) > 0 OR instr(cv_search_fold(COALESCE(i.sku, '')), ?1) > 0 "
        "OR EXISTS (SELECT 1 FROM item_variants v WHERE v.item_id = i.id AND v.is_active = 1 "
        "AND (instr(cv_search_fold(v.name), ?1) > 0 OR instr(cv_search_fold(COALESCE(v.sku, '')), ?1) > 0)))";
    args.emplace_back(folded);
  }
  if (page.CategoryIDs) {
    sql += fmt::format(" AND i.category_id IN (SELECT value FROM json_each(?{}))", args.size() + 1);
    args.emplace_back(idListJSON(*page.CategoryIDs));
  }
  const int64_t limit = std::max<int64_t>(page.Limit, 0);
  sql += fmt::format(" ORDER BY i.name COLLATE NOCASE, i.id LIMIT ?{} OFFSET ?{}", args.size() + 1, args.size() + 2);
  args.emplace_back(limit + 1);  // one past the page says whether more follow
  args.emplace_back(std::max<int64_t>(page.Offset, 0));
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), "list tracked items page"));
  TrackedItemsPage out;
  while (rows->Next()) {
    if (static_cast<int64_t>(out.Items.size()) == limit) {
      out.HasMore = true;
      break;
    }
    TrackedItem& it = out.Items.emplace_back();
    if (auto st = rows->Scan(it.ID, it.Name, it.SKU); !st) return Fail(Wrap(st.error(), "list tracked items page"));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list tracked items page"));
  return out;
}

Result<std::vector<LowStockItem>> StockRepo::StockLevelsOf(const Context& ctx, db::Querier& q,
                                                           std::span<const std::string> item_ids) const {
  std::vector<LowStockItem> out;
  if (item_ids.empty()) return out;
  std::string main_id, main_name;
  auto st = q.QueryRow(ctx,
                       "SELECT id, name FROM stock_locations WHERE is_active = 1 "
                       "AND (name = 'Main' OR id = 'loc_main') ORDER BY id LIMIT 1")
                .Scan(main_id, main_name);
  if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "stock levels of a page: main location"));
  main_name = db::stripRetireMangle(main_name, main_id);
  auto rows = q.Query(ctx, kLevelsOf, idListJSON(item_ids), main_id, main_name);
  if (!rows) return Fail(Wrap(rows.error(), "stock levels of a page"));
  while (rows->Next()) {
    LowStockItem& v = out.emplace_back();
    if (auto s = rows->Scan(v.ItemID, v.Name, v.SKU, v.VariantID, v.VariantName, v.LocationID, v.LocationName,
                            v.CurrentQty, v.ReorderLevel, v.LeadTimeDays, v.CategoryID);
        !s) {
      return Fail(Wrap(s.error(), "stock levels of a page"));
    }
    v.LocationName = db::stripRetireMangle(v.LocationName, v.LocationID);
  }
  if (auto s = rows->Err(); !s) return Fail(Wrap(s.error(), "stock levels of a page"));
  std::map<std::string_view, size_t> place;
  for (size_t i = 0; i < item_ids.size(); ++i) place.emplace(item_ids[i], i);
  struct keyed {
    size_t item;
    std::string variant, location;
    LowStockItem* row;
  };
  std::vector<keyed> sorted;
  sorted.reserve(out.size());
  for (auto& v : out) sorted.push_back({place.at(v.ItemID), lowered(v.VariantName), lowered(v.LocationName), &v});
  std::stable_sort(sorted.begin(), sorted.end(), [](const keyed& a, const keyed& b) {
    return std::tie(a.item, a.variant, a.location) < std::tie(b.item, b.variant, b.location);
  });
  std::vector<LowStockItem> ordered;
  ordered.reserve(out.size());
  for (auto& k : sorted) ordered.push_back(std::move(*k.row));
  return ordered;
}

Result<int64_t> StockRepo::RunningOutAmong(const Context& ctx, db::Querier& q, const SellRates& item_rates,
                                           const SellRates& variant_rates) const {
  // Only a row that sells can run out: the items sold without a variant and
  // those whose variants sold.
  std::set<std::string> selling;
  for (const auto& [id, rate] : item_rates) selling.insert(id);
  if (!variant_rates.empty()) {
    std::vector<std::string> variants;
    for (const auto& [id, rate] : variant_rates) variants.push_back(id);
    auto rows = q.Query(ctx, "SELECT DISTINCT item_id FROM item_variants WHERE id IN (SELECT value FROM json_each(?))",
                        idListJSON(variants));
    if (!rows) return Fail(Wrap(rows.error(), "running out: items of the variants sold"));
    while (rows->Next()) selling.emplace(rows->stmt().Text(0));
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "running out: items of the variants sold"));
  }
  const std::vector<std::string> ids(selling.begin(), selling.end());
  int64_t n = 0;
  for (size_t at = 0; at < ids.size(); at += kRunningOutChunk) {
    const size_t len = std::min(kRunningOutChunk, ids.size() - at);
    auto levels = StockLevelsOf(ctx, q, std::span<const std::string>(ids).subspan(at, len));
    if (!levels) return Fail(Wrap(levels.error(), "running out"));
    for (const auto& v : *levels) n += v.IsRunningOut(v.SellRate(item_rates, variant_rates)) ? 1 : 0;
  }
  return n;
}

}  // namespace cv::stock
