// Retirement with the variant cascade, and the sell-screen states.
#include "internal/catalog/retire.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

namespace {

Error itemIDRequired() { return Error("itemID required"); }

}  // namespace

Status deactivateItemTx(const Context& ctx, db::Querier& q, std::string_view item_id) {
  auto r = q.Exec(ctx, "UPDATE items SET is_active = 0, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ? AND is_active = 1",
                  item_id);
  if (!r) return Fail(Wrap(r.error(), "deactivate item"));
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  if (auto st = cascadeItemActiveToVariants(ctx, q, item_id, true, false); !st) {
    return Fail(Wrap(st.error(), "deactivate item"));
  }
  return Ok();
}

Status cascadeItemActiveToVariants(const Context& ctx, db::Querier& q, std::string_view item_id, bool was_active,
                                   bool now_active) {
  if (was_active == now_active) return Ok();
  if (!now_active) {
    auto r = q.Exec(ctx,
                    "UPDATE item_variants SET is_active = 0, retired_with_item = 1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                    "WHERE item_id = ? AND is_active = 1",
                    item_id);
    if (!r) return Fail(Wrap(r.error(), "retire variants with item"));
    return Ok();
  }
  auto r = q.Exec(ctx,
                  "UPDATE item_variants SET is_active = 1, retired_with_item = 0, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                  "WHERE item_id = ? AND is_active = 0 AND retired_with_item = 1",
                  item_id);
  if (!r) return Fail(Wrap(r.error(), "revive variants with item"));
  return Ok();
}

Status CatalogRepo::DeactivateItem(const Context& ctx, db::Querier& q, std::string_view id) const {
  if (id.empty()) return Fail(itemIDRequired());
  if (q.InTransaction()) {
    // A failed cascade must not leave the caller's transaction with the item
    // retired and its variants still live.
    return db::WithSavepoint(ctx, q, "deactivate_item", [&] { return deactivateItemTx(ctx, q, id); });
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "deactivate item: begin"));
  if (auto st = deactivateItemTx(ctx, *tx, id); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "deactivate item: commit"));
  return Ok();
}

Status CatalogRepo::SetSellScreenHidden(const Context& ctx, db::Querier& q, std::string_view id, bool hidden) const {
  std::string_view item_id = TrimUnicodeSpace(id);
  if (item_id.empty()) return Fail(itemIDRequired());
  auto r = q.Exec(ctx,
                  "UPDATE items SET sell_screen_hidden = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                  "WHERE id = ? AND is_active = 1",
                  hidden, item_id);
  if (!r) return Fail(Wrap(r.error(), "set sell screen hidden"));
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  return Ok();
}

Status CatalogRepo::RemoveFromSellScreen(const Context& ctx, db::Querier& q, std::string_view id) const {
  std::string_view item_id = TrimUnicodeSpace(id);
  if (item_id.empty()) return Fail(itemIDRequired());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "remove from sell screen"));
  auto r = tx->Exec(ctx,
                    "UPDATE items SET sell_screen_removed = 1, sell_screen_hidden = 0, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                    "WHERE id = ? AND is_active = 1",
                    item_id);
  if (!r) return Fail(Wrap(r.error(), "remove from sell screen"));
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  if (auto d = tx->Exec(ctx, "DELETE FROM shortcut_buttons WHERE item_id = ?", item_id); !d) {
    return Fail(Wrap(d.error(), "remove from sell screen: clear shortcut rows"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "remove from sell screen"));
  return Ok();
}

Result<int64_t> CatalogRepo::UnhideAllSellScreen(const Context& ctx, db::Querier& q) const {
  auto r = q.Exec(ctx,
                  "UPDATE items SET sell_screen_hidden = 0, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                  "WHERE is_active = 1 AND sell_screen_hidden = 1 AND sell_screen_removed = 0");
  if (!r) return Fail(Wrap(r.error(), "unhide all sell screen"));
  return r->rows_affected;
}

Result<HiddenPage> CatalogRepo::ListSellScreenHidden(const Context& ctx, db::Querier& q,
                                                    const HiddenPageAsk& ask) const {
  // Along the index of the hidden items, by name then id, from the first or
  // from just after the last item of the page before; one row past the page
  // says whether another follows. A page after an item is found by the
  // position it had, so an item unhidden meanwhile skips none ("+" keeps
  // SQLite off the index of active items, which all but every item is in:
  // a pass over the catalogue for a few rows).
  static constexpr std::string_view kHidden =
      "SELECT id, name FROM items WHERE +is_active = 1 AND sell_screen_hidden = 1 AND sell_screen_removed = 0 ";
  const auto want = static_cast<int64_t>(ask.Limit) + 1;
  auto rows = ask.AfterID.empty()
                  ? q.Query(ctx, std::string(kHidden) + "ORDER BY name, id LIMIT ?", want)
                  : q.Query(ctx, std::string(kHidden) + "AND (name, id) > (?, ?) ORDER BY name, id LIMIT ?",
                            ask.AfterName, ask.AfterID, want);
  if (!rows) return Fail(Wrap(rows.error(), "list hidden items"));
  HiddenPage out;
  while (rows->Next()) {
    if (out.Items.size() == ask.Limit) {
      out.HasMore = true;
      break;
    }
    HiddenItem h;
    if (auto st = rows->Scan(h.ItemID, h.Name); !st) return Fail(st.error());
    out.Items.push_back(std::move(h));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list hidden items"));
  return out;
}

Result<SellScreenStateSets> CatalogRepo::SellScreenStates(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT id, sell_screen_hidden, sell_screen_removed FROM items "
                      "WHERE sell_screen_hidden = 1 OR sell_screen_removed = 1");
  if (!rows) return Fail(rows.error());
  SellScreenStateSets out;
  while (rows->Next()) {
    std::string id;
    bool hidden = false, removed = false;
    if (auto st = rows->Scan(id, hidden, removed); !st) return Fail(st.error());
    if (removed) {
      out.Removed.insert(std::move(id));
    } else if (hidden) {
      out.Hidden.insert(std::move(id));
    }
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::map<std::string, int64_t>> CatalogRepo::SellScreenShownCounts(const Context& ctx,
                                                                           db::Querier& q) const {
  // Shown is what SellScreenStates leaves out of neither of its sets. The
  // walk goes along the category index, so the counts come out grouped
  // without a sort ("+" keeps SQLite off the index of active items, which
  // would need one).
  auto rows = q.Query(ctx,
                      "SELECT category_id, COUNT(*) FROM items WHERE +is_active = 1 "
                      "AND (sell_screen_hidden = 1 OR sell_screen_removed = 1) IS NOT TRUE GROUP BY category_id");
  if (!rows) return Fail(Wrap(rows.error(), "sell screen shown counts"));
  std::map<std::string, int64_t> out;
  while (rows->Next()) {
    // No category and an empty one are both none.
    std::string category(rows->stmt().Text(0));
    out[std::move(category)] += rows->stmt().Int64(1);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sell screen shown counts"));
  return out;
}

Result<bool> CatalogRepo::AnyShownWithoutCategory(const Context& ctx, db::Querier& q) const {
  // Along the category index ("+" as above): a shop whose every item has a
  // category reads none of them.
  auto any = db::rowExists(ctx, q,
                           "SELECT 1 FROM items WHERE (category_id IS NULL OR category_id = '') AND +is_active = 1 "
                           "AND (sell_screen_hidden = 1 OR sell_screen_removed = 1) IS NOT TRUE LIMIT 1");
  if (!any) return Fail(Wrap(any.error(), "any shown item without a category"));
  return *any;
}

Result<std::vector<GridPageItem>> CatalogRepo::GridItemsPage(const Context& ctx, db::Querier& q,
                                                             const GridItemsPageQuery& page) const {
  // Shown as in SellScreenShownCounts; the first barcode as ItemFirstBarcodes
  // orders them, looked up for the page's items only (in the sort it would
  // be looked up for every item the page is cut from). The page walks the
  // index on the name ("+" keeps SQLite off the index of active items, which
  // all but every item is in, and a sort of them all after it). The
  // categories travel as one JSON array, so any number of them binds as one
  // value.
  static const std::string inside =
      "AND i.id NOT IN (SELECT item_id FROM shortcut_buttons) AND i.category_id IN (SELECT value FROM json_each(?1)) ";
  static const std::string outside =
      "AND i.id NOT IN (SELECT item_id FROM shortcut_buttons) AND (i.category_id IS NULL OR i.category_id NOT IN "
      "(SELECT value FROM json_each(?1))) ";
  // With the hidden items the page merges two walks in name order: the shown
  // items' index and the hidden items' (each on an index of its own).
  const std::string scope = page.Every ? std::string() : page.Outside ? outside : inside;
  auto from = [&](std::string_view flags, std::string_view hidden) {
    return fmt::format(
        "SELECT i.id, COALESCE(i.sku, '') AS sku, i.name, COALESCE(i.category_id, '') AS category_id, "
        "i.base_price, i.is_weighed, COALESCE(i.color, '') AS color, COALESCE(i.icon, '') AS icon, {} AS hidden "
        "FROM items i WHERE +i.is_active = 1 AND {} {}AND (?2 = '' OR instr(cv_search_fold(i.name), ?2) > 0)",
        hidden, flags, scope);
  };
  std::string cut = from("(i.sell_screen_hidden = 1 OR i.sell_screen_removed = 1) IS NOT TRUE", "0");
  if (page.WithHidden) cut += " UNION ALL " + from("i.sell_screen_hidden = 1 AND i.sell_screen_removed = 0", "1");
  const std::string sql =
      "SELECT p.id, p.sku, p.name, p.category_id, p.base_price, p.is_weighed, p.color, p.icon, COALESCE((SELECT "
      "b.barcode FROM item_barcodes b WHERE b.item_id = p.id ORDER BY b.is_primary = 1 DESC, b.barcode LIMIT 1), ''), "
      "p.hidden FROM (" + cut + " ORDER BY name, id LIMIT ?3 OFFSET ?4) p ORDER BY p.name, p.id";
  auto rows = q.Query(ctx, sql, nlohmann::json(page.CategoryIDs).dump(), page.Folded, std::max<int64_t>(page.Limit, 0),
                      std::max<int64_t>(page.Offset, 0));
  if (!rows) return Fail(Wrap(rows.error(), "grid items page"));
  std::vector<GridPageItem> out;
  while (rows->Next()) {
    GridPageItem& it = out.emplace_back();
    if (auto st = rows->Scan(it.ID, it.SKU, it.Name, it.CategoryID, it.BasePrice, it.IsWeighed, it.Color, it.Icon,
                             it.FirstBarcode, it.Hidden);
        !st) {
      return Fail(Wrap(st.error(), "grid items page"));
    }
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "grid items page"));
  return out;
}

namespace {

// An item's place in the grid's order: by name, then id (both compared as
// SQLite compares text, byte by byte).
using gridKey = std::pair<std::string, std::string>;

Result<std::vector<gridKey>> gridKeys(const Context& ctx, db::Querier& q, std::string_view sql) {
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(rows.error());
  std::vector<gridKey> out;
  while (rows->Next()) {
    gridKey& k = out.emplace_back();
    if (auto st = rows->Scan(k.first, k.second); !st) return Fail(st.error());
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::vector<int64_t>> CatalogRepo::GridItemPlaces(const Context& ctx, db::Querier& q,
                                                         const std::vector<GridPageItem>& items) const {
  // An item's place is the number of shown items before it, less those of
  // them that have a quick button, plus the hidden ones before it without
  // one. The shown are counted along their index from one of the items to
  // the next; the two others are few (the shop's quick buttons, its hidden
  // items, the latter on an index of their own) and read whole.
  std::vector<int64_t> out;
  if (items.empty()) return out;
  auto arranged = gridKeys(ctx, q,
                           "SELECT DISTINCT i.name, i.id FROM shortcut_buttons s JOIN items i ON i.id = s.item_id "
                           "WHERE i.is_active = 1 AND (i.sell_screen_hidden = 1 OR i.sell_screen_removed = 1) IS NOT TRUE");
  if (!arranged) return Fail(Wrap(arranged.error(), "grid item places"));
  auto hidden = gridKeys(ctx, q,
                         "SELECT name, id FROM items WHERE sell_screen_hidden = 1 AND sell_screen_removed = 0 "
                         "AND is_active = 1 AND id NOT IN (SELECT item_id FROM shortcut_buttons)");
  if (!hidden) return Fail(Wrap(hidden.error(), "grid item places"));
  static const std::string shown =
      "SELECT COUNT(*) FROM items i WHERE +i.is_active = 1 AND (i.sell_screen_hidden = 1 OR i.sell_screen_removed = 1) "
      "IS NOT TRUE AND (i.name, i.id) < (?1, ?2)";
  static const std::string shown_from = shown + " AND (i.name, i.id) >= (?3, ?4)";
  int64_t before = 0;
  const GridPageItem* last = nullptr;
  out.reserve(items.size());
  for (const auto& it : items) {
    int64_t n = 0;
    Status st = last ? q.QueryRow(ctx, shown_from, it.Name, it.ID, last->Name, last->ID).Scan(n)
                     : q.QueryRow(ctx, shown, it.Name, it.ID).Scan(n);
    if (!st) return Fail(Wrap(st.error(), "grid item places"));
    before += n;
    last = &it;
    const gridKey key{it.Name, it.ID};
    auto less = [&](const std::vector<gridKey>& v) {
      return static_cast<int64_t>(std::lower_bound(v.begin(), v.end(), key) - v.begin());
    };
    out.push_back(before - less(*arranged) + less(*hidden));
  }
  return out;
}

Status CatalogRepo::SetItemCategory(const Context& ctx, db::Querier& q, std::string_view item_id,
                                    std::string_view category_id) const {
  std::string_view item = TrimUnicodeSpace(item_id);
  std::string_view category = TrimUnicodeSpace(category_id);
  if (item.empty()) return Fail(ErrItemNotFound);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "set item category"));
  if (!category.empty()) {
    auto found = db::rowExists(ctx, *tx, "SELECT 1 FROM categories WHERE id = ? AND is_active = 1", category);
    if (!found) return Fail(Wrap(found.error(), "set item category"));
    if (!*found) return Fail(ErrCategoryNotFound);
  }
  auto r =
      tx->Exec(ctx, "UPDATE items SET category_id = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ? AND is_active = 1",
               nullIfEmpty(category), item);
  if (!r) return Fail(Wrap(r.error(), "set item category"));
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "set item category"));
  return Ok();
}

}  // namespace cv::catalog
