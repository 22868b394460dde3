// Reads of item rows.
#include "internal/catalog/items.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/catalog/catalog_views.h"

#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/retired_name.h"
#include "internal/db/search_fold.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"
#include "internal/sales/quantities.h"

namespace cv::catalog {

namespace {

using catalogtypes::ItemInput;

// The order here is a contract with scanItem, which reads by position: a column added, dropped or
// moved in one must change in the other. SKU, description and colour are coalesced because they
// land in plain strings, while columns such as category_id keep their NULL for an optional. The
// names carry no table alias, so they suit a query over items alone; a join to another table with
// an id or a name would make them ambiguous.
constexpr std::string_view kItemColumns =
    "id, COALESCE(sku, ''), name, COALESCE(description, ''), category_id, brand_id, unit, base_price, "
    "tax_code_id, is_active, is_weighed, is_sample_data, stock_untracked, age_restricted, item_type, "
    "COALESCE(color, ''), net_quantity_value, net_quantity_unit";

Status scanItem(db::Rows& rows, ItemInput& it) {
  return rows.Scan(it.ID, it.SKU, it.Name, it.Description, it.CategoryID, it.BrandID, it.Unit, it.BasePrice,
                   it.TaxCodeID, it.IsActive, it.IsWeighed, it.IsSampleData, it.StockUntracked, it.AgeRestricted,
                   it.ItemType, it.Color, it.NetQuantityValue, it.NetQuantityUnit);
}

// Built on the first call and kept for the life of the program, so handing out a reference is
// sound.
const std::string& selectItemByID() {
  static const std::string sql = fmt::format("SELECT {} FROM items WHERE id = ?", kItemColumns);
  return sql;
}

// Whether sql yields a row; failures read "<context>: ...".
template <class... A>
Result<bool> exists(const Context& ctx, db::Querier& q, std::string_view context, std::string_view sql,
                    const A&... args) {
  auto found = db::rowExists(ctx, q, sql, args...);
  if (!found) return Fail(Wrap(found.error(), context));
  return found;
}

// Unlike the optional reads, a missing row is an error here. It goes back unwrapped, and a caller
// can test it with Is against db::ErrNoRows.
template <class T>
Result<T> singleColumn(const Context& ctx, db::Querier& db, std::string_view sql, std::string_view id) {
  T v{};
  if (auto st = db.QueryRow(ctx, sql, id).Scan(v); !st) return Fail(st.error());
  return v;
}

}  // namespace

// Has three outcomes: an error, an empty optional when no row has the id, or the item. Retired
// items are found too, as the query does not look at is_active. It stands outside the unnamed
// namespace so that other sources can link to it, and GetItem merely forwards to it.
Result<std::optional<ItemInput>> getItemExec(const Context& ctx, db::Querier& q, std::string_view id) {
  auto rows = q.Query(ctx, selectItemByID(), id);
  if (!rows) return Fail(Wrap(rows.error(), "get item"));
  // Next gives false both at the end of the rows and on a failure. Err must be asked before
  // answering "no such item", or a failed read would pass for a missing item.
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "get item"));
    return std::optional<ItemInput>();
  }
  ItemInput it;
  if (auto st = scanItem(*rows, it); !st) return Fail(Wrap(st.error(), "get item"));
  return std::optional<ItemInput>(std::move(it));
}

Result<std::optional<ItemInput>> CatalogRepo::GetItem(const Context& ctx, db::Querier& q, std::string_view id) const {
  return getItemExec(ctx, q, id);
}

Result<std::vector<ItemInput>> CatalogRepo::ListItems(const Context& ctx, db::Querier& q) const {
  // Items of the same name come in no fixed order here, as the sort has no second key.
  // ListGridItems and ListItemsPage add the id for that.
  static const std::string sql = fmt::format("SELECT {} FROM items WHERE is_active = 1 ORDER BY name", kItemColumns);
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(rows.error());
  std::vector<ItemInput> out;
  while (rows->Next()) {
    ItemInput it;
    if (auto st = scanItem(*rows, it); !st) return Fail(st.error());
    out.push_back(std::move(it));
  }
  // A failure part way also ends the loop, and without this check a shortened list would pass for
  // the whole one.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<ItemsPage> CatalogRepo::ListItemsPage(const Context& ctx, db::Querier& q, const ItemsPageQuery& page) const {
  // Zero means no gap filter, and 1 to 15 are the combinations of four bits. Anything else,
  // negatives included, is refused before any SQL is built.
  if (page.GapMask != 0 && (page.GapMask < 1 || page.GapMask > 15)) {
    return Fail(Errorf("list items page: bad gap mask {}", page.GapMask));
  }
  // The walk goes along the index of the active items on the name, so a page
  // reads its own rows and those before it in the index alone, never sorting
  // the catalogue; without naming it SQLite takes the index of every active
  // item and sorts them all for each page. The index holds the category and
  // the SKU too, so the filters on them read no row they leave out.
  std::string sql = fmt::format("SELECT {} FROM items i INDEXED BY idx_items_active_name WHERE i.is_active = 1",
                                kItemColumns);
  // Values bind by position, so they must be appended in the order in which their question marks
  // enter the SQL: search twice, categories, limit, offset.
  std::vector<db::Value> args;
  // Both sides of the comparison are folded, the text here and the columns by cv_search_fold in
  // SQL. A search that folds to nothing adds no filter. As instr looks for plain text, a % or _
  // typed by the user is no wildcard.
  if (const std::string folded = db::SearchFold(page.Search); !folded.empty()) {
    sql += " AND (instr(cv_search_fold(i.name), ?) > 0 OR instr(cv_search_fold(COALESCE(i.sku, '')), ?) > 0)";
    args.emplace_back(folded);
    args.emplace_back(folded);
  }
  // An absent list means no filter, while a present but empty one binds as [] and so matches
  // nothing. Items without a category never match a list, since NULL is IN no set.
  if (page.CategoryIDs) {
    // Any number of categories binds as one value.
    sql += " AND i.category_id IN (SELECT value FROM json_each(?))";
    args.emplace_back(nlohmann::json(*page.CategoryIDs).dump());
  }
  // The gap clause comes as text alone. Were it ever to hold a question mark, its value would have
  // to be appended here, before the limit.
  if (page.GapMask != 0) sql += " AND " + gapWhere(page.GapMask);
  // Names may repeat, so the id settles ties. Without a total order, two pages could show the same
  // item twice or skip one, as each page is a query of its own.
  sql += " ORDER BY i.name, i.id LIMIT ? OFFSET ?";
  // A negative limit counts as 0. Then LIMIT 1 is bound, and a page comes back empty with HasMore
  // telling whether a row exists at the offset.
  const int64_t limit = std::max<int64_t>(page.Limit, 0);
  args.emplace_back(limit + 1);  // one past the page says whether more follow
  args.emplace_back(std::max<int64_t>(page.Offset, 0));
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), "list items page"));
  ItemsPage out;
  while (rows->Next()) {
    // With a limit of 4, five rows are asked for. A fifth row sets HasMore and is dropped unread,
    // so the next page starts with it at offset + 4.
    if (static_cast<int64_t>(out.Items.size()) == limit) {
      out.HasMore = true;
      break;
    }
    ItemInput& it = out.Items.emplace_back();
    if (auto st = scanItem(*rows, it); !st) return Fail(Wrap(st.error(), "list items page"));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list items page"));
  return out;
}

// Reads just the nine columns listed, so the other fields of each ItemInput keep their defaults.
// Such an item must not be written back as if it were complete.
Result<std::vector<ItemInput>> CatalogRepo::ListGridItems(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT id, COALESCE(sku, ''), name, COALESCE(description, ''), category_id, base_price, "
                      "is_weighed, item_type, COALESCE(color, '') FROM items WHERE is_active = 1 ORDER BY name, id");
  if (!rows) return Fail(rows.error());
  std::vector<ItemInput> out;
  while (rows->Next()) {
    ItemInput& it = out.emplace_back();
    // The WHERE clause settles this value, so the column is not fetched.
    it.IsActive = true;
    if (auto st = rows->Scan(it.ID, it.SKU, it.Name, it.Description, it.CategoryID, it.BasePrice, it.IsWeighed,
                             it.ItemType, it.Color);
        !st) {
      return Fail(st.error());
    }
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<bool> CatalogRepo::ItemExists(const Context& ctx, db::Querier& q, std::string_view id) const {
  return db::rowExists(ctx, q, "SELECT 1 FROM items WHERE id = ?", id);
}

Result<std::optional<ItemLabel>> CatalogRepo::GetItemLabel(const Context& ctx, db::Querier& q,
                                                           std::string_view id) const {
  // A price in force wins over base_price, which serves when the price expression gives NULL. The
  // alias i is needed by the columns around it.
  static const std::string sql = fmt::format(
      "SELECT i.name, COALESCE({}, i.base_price), COALESCE(i.sku, ''), i.is_weighed, i.net_quantity_value, "
      "i.net_quantity_unit FROM items i WHERE i.id = ?",
      kItemPriceInForceSQL);
  ItemLabel l;
  std::string sku;
  auto st =
      q.QueryRow(ctx, sql, id).Scan(l.Name, l.PriceMinor, sku, l.IsWeighed, l.NetQuantityValue, l.NetQuantityUnit);
  if (!st) {
    // No row means no such item, which is an answer and not a failure.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<ItemLabel>();
    return Fail(Wrap(st.error(), "item label"));
  }
  // The code is a convenience: without a readable barcode the SKU serves.
  std::string code;
  // Sorting on is_primary puts a primary barcode first, and a secondary one serves when there is
  // none. No row and a failed read both leave the code empty.
  if (q.QueryRow(ctx, "SELECT barcode FROM item_barcodes WHERE item_id = ? ORDER BY is_primary DESC LIMIT 1", id)
          .Scan(code)) {
    l.Code = std::move(code);
  }
  // A retired SKU may carry the item's own id as an ending: "ABC~" followed by this id prints as
  // "ABC". An ending with another id is left as it is.
  if (l.Code.empty()) l.Code = db::stripRetireMangle(sku, id);
  return std::optional<ItemLabel>(std::move(l));
}

Result<bool> CatalogRepo::HasActiveItems(const Context& ctx, db::Querier& q) const {
  return exists(ctx, q, "has active items", "SELECT 1 FROM items WHERE is_active = 1 LIMIT 1");
}

Result<bool> CatalogRepo::HasOtherActiveItems(const Context& ctx, db::Querier& q, std::string_view id) const {
  return exists(ctx, q, "has other active items", "SELECT 1 FROM items WHERE is_active = 1 AND id <> ? LIMIT 1", id);
}

// Ids that name no item have no entry in the map, while items without a category map to an empty
// string. A caller can thus tell the two apart.
Result<std::map<std::string, std::string>> CatalogRepo::ItemCategoryIDs(const Context& ctx, db::Querier& q,
                                                                        std::span<const std::string> ids) const {
  std::map<std::string, std::string> out;
  // The ids are split because a statement takes a limited number of bound values. All chunks write
  // into the one map, so a repeated id merely sets its entry again.
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    auto rows = q.Query(ctx, "SELECT id, COALESCE(category_id, '') FROM items WHERE id IN (" + p.text + ")", p.args);
    if (!rows) return Fail(Wrap(rows.error(), "item category ids"));
    while (rows->Next()) {
      std::string id, cat;
      if (auto s = rows->Scan(id, cat); !s) return Fail(Wrap(s.error(), "scan item category id"));
      out[std::move(id)] = std::move(cat);
    }
    if (auto s = rows->Err(); !s) return Fail(Wrap(s.error(), "item category ids"));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<bool> CatalogRepo::SKUExists(const Context& ctx, db::Querier& q, std::string_view sku) const {
  // COUNT yields one row even when nothing matches, so "no rows" cannot arise here. Retired items
  // count as well.
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM items WHERE sku = ?", sku).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "sku exists"));
  return *n > 0;
}

Result<SKUMatches> CatalogRepo::ItemsBySKU(const Context& ctx, db::Querier& q, std::string_view sku) const {
  SKUMatches m;
  // NOCASE ignores case for the ASCII letters alone, in contrast to the exact comparison in
  // SKUExists. Retired items match too.
  auto rows = q.Query(ctx, "SELECT id FROM items WHERE sku = ? COLLATE NOCASE LIMIT 3", sku);
  if (!rows) return Fail(Wrap(rows.error(), "items by sku"));
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "items by sku"));
    m.ItemIDs.push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "items by sku"));
  // Variants are looked at only when no item matched, so VariantHasSKU being false beside item ids
  // does not say that no variant has the code.
  if (!m.ItemIDs.empty()) return m;
  auto v = exists(ctx, q, "items by sku", "SELECT 1 FROM item_variants WHERE sku = ? COLLATE NOCASE LIMIT 1", sku);
  if (!v) return Fail(v.error());
  m.VariantHasSKU = *v;
  return m;
}

Result<std::optional<std::string>> CatalogRepo::FindActiveItemByName(const Context& ctx, db::Querier& q,
                                                                     std::string_view name) const {
  auto id =
      db::QueryOptional<std::string>(ctx, q, "SELECT id FROM items WHERE name = ? AND is_active = 1 LIMIT 1", name);
  if (!id) return Fail(Wrap(id.error(), "find item by name"));
  return id;
}

// An item with no cost reads as 0, the same as a cost of 0, whereas an unknown id fails with
// db::ErrNoRows.
Result<int64_t> CatalogRepo::ItemCostPrice(const Context& ctx, db::Querier& q, std::string_view id) const {
  return singleColumn<int64_t>(ctx, q, "SELECT COALESCE(cost_price, 0) FROM items WHERE id = ?", id);
}

Result<int> CatalogRepo::ItemLeadTimeDays(const Context& ctx, db::Querier& q, std::string_view id) const {
  return singleColumn<int>(ctx, q, "SELECT lead_time_days FROM items WHERE id = ?", id);
}

Result<int> CatalogRepo::ItemReorderLevel(const Context& ctx, db::Querier& q, std::string_view id) const {
  return singleColumn<int>(ctx, q, "SELECT reorder_level FROM items WHERE id = ?", id);
}

// Exports retired items too, after the active ones. Stock is summed in thousandths and divided
// once at the end: 2.5 and 4 become 2500 + 4000 = 6500, giving 6.5. The ".0" makes that a real
// division; an integer one would cut the fraction off. The "IS NOT NULL" columns keep an item
// without a tax code apart from one taxed at a rate of 0, as both read 0 in the rate itself.
Result<std::vector<ExportRow>> CatalogRepo::ExportRows(const Context& ctx, db::Querier& q) const {
  // The barcode and stock are correlated look-ups over their item indexes, so
  // the export stays one pass over the items however many codes and
  // locations there are.
  auto rows = q.Query(
      ctx,
      "SELECT i.name, COALESCE(i.sku, ''), "
      "COALESCE((SELECT b.barcode FROM item_barcodes b WHERE b.item_id = i.id "
      "ORDER BY b.is_primary DESC, b.barcode LIMIT 1), ''), "
      "i.base_price, COALESCE(c.name, ''), COALESCE(i.description, ''), i.is_weighed, "
      "COALESCE((SELECT SUM(" + sales::QtyThousandthsSQL("inv.quantity") + ") / " +
          std::to_string(sales::kQtyThousandthsPerUnit) + ".0 FROM inventory inv WHERE inv.item_id = i.id), 0), "
      "i.is_active, t.id IS NOT NULL, COALESCE(t.rate_basis_points, 0), "
      "t.takeaway_rate_basis_points IS NOT NULL, COALESCE(t.takeaway_rate_basis_points, 0), "
      "i.net_quantity_value, i.net_quantity_unit, i.age_restricted, i.item_type, i.reorder_level "
      "FROM items i LEFT JOIN categories c ON c.id = i.category_id LEFT JOIN tax_codes t ON t.id = i.tax_code_id "
      "ORDER BY i.is_active DESC, i.name");
  if (!rows) return Fail(rows.error());
  std::vector<ExportRow> out;
  while (rows->Next()) {
    ExportRow r;
    // The targets follow the SELECT list, not the order of the fields in ExportRow: here each tax
    // flag comes before its rate, in the struct after it.
    if (auto st = rows->Scan(r.Name, r.SKU, r.Barcode, r.PriceMinor, r.Category, r.Description, r.IsWeighed, r.Stock,
                             r.IsActive, r.HasTax, r.TaxRateBP, r.HasTakeaway, r.TakeawayRateBP, r.NetQuantityValue,
                             r.NetQuantityUnit, r.AgeRestricted, r.ItemType, r.ReorderLevel);
        !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::catalog
