// The sync view of an item, the owner look-ups, the whole-item update of the
// synchronising callers and the edit stamps.
#include "internal/catalog/sync_state.h"

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

// Gives an empty optional when the item does not exist and an error only when a read fails. Inside
// the class the bare name means this method, so the type is written with its namespace and given
// an alias.
Result<std::optional<catalog::SyncItemState>> CatalogRepo::SyncItemState(const Context& ctx, db::Querier& q,
                                                                         std::string_view item_id) const {
  using State = catalog::SyncItemState;
  State s;
  std::optional<std::string> category, tax_code;
  std::optional<int64_t> rate;
  // The LEFT JOIN keeps an item that has no tax code, or one whose tax code row is gone; the rate
  // is then NULL. An inner join would report such an item as missing.
  auto st = q.QueryRow(ctx,
                       "SELECT i.id, i.name, COALESCE(i.sku, ''), i.base_price, i.category_id, i.tax_code_id, "
                       "t.rate_basis_points, i.is_active, i.stock_untracked, COALESCE(i.description, ''), "
                       "i.age_restricted, i.net_quantity_value, i.net_quantity_unit "
                       "FROM items i LEFT JOIN tax_codes t ON t.id = i.tax_code_id WHERE i.id = ?",
                       item_id)
                .Scan(s.ID, s.Name, s.SKU, s.BasePrice, category, tax_code, rate, s.IsActive, s.StockUntracked,
                      s.Description, s.AgeRestricted, s.NetQuantityValue, s.NetQuantityUnit);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<State>();
    return Fail(Wrap(st.error(), "sync item state"));
  }
  s.CategoryID = category.value_or("");
  s.TaxCodeID = tax_code.value_or("");
  // Lets a caller tell a zero rate from no tax: a code with rate 0 gives true and 0, while a code
  // whose row is gone gives false and 0 but still keeps its id in TaxCodeID.
  s.HasTax = tax_code.has_value() && rate.has_value();
  s.TaxRateBP = rate.value_or(0);
  auto codes = ItemBarcodesFor(ctx, q, item_id);
  if (!codes) return Fail(Wrap(codes.error(), "sync item barcodes"));
  s.Barcodes = std::move(*codes);
  return std::optional<State>(std::move(s));
}

// A variant's barcode leads to the item the variant belongs to. An empty optional means that
// nothing carries the code.
Result<std::optional<std::string>> CatalogRepo::SyncBarcodeOwner(const Context& ctx, db::Querier& q,
                                                                 std::string_view code) const {
  auto id = itemIDForBarcodeExact(ctx, q, code);
  if (!id) return Fail(Wrap(id.error(), "sync barcode owner"));
  return id;
}

// Looks at item SKUs only, not those of variants, and matches the exact text, so brd-1 does not
// find BRD-1. Without an ORDER BY, the row picked among several with one SKU is not defined.
Result<std::optional<std::string>> CatalogRepo::SyncSKUOwner(const Context& ctx, db::Querier& q,
                                                             std::string_view sku) const {
  auto id = db::QueryOptional<std::string>(ctx, q, "SELECT id FROM items WHERE sku = ? LIMIT 1", sku);
  if (!id) return Fail(Wrap(id.error(), "sync sku owner"));
  return id;
}

// Reads through the caller's querier, so inside a transaction it sees that transaction's own
// uncommitted changes.
Result<std::optional<catalogtypes::ItemInput>> CatalogRepo::GetItemTx(const Context& ctx, db::Querier& q,
                                                                      std::string_view id) const {
  return getItemExec(ctx, q, id);
}

Status CatalogRepo::UpdateItemTx(const Context& ctx, db::Querier& q, ItemInput item) const {
  // Copied first because the item is moved into the call below and the error text still needs its
  // id.
  const std::string id = item.ID;
  auto r = UpdateItemReturningWasActive(ctx, q, std::move(item));
  if (r) return Ok();
  // The message is replaced, but the cause stays attached, so callers can still test for
  // ErrItemNotFound. Other errors pass through as they are.
  if (Is(r.error(), ErrItemNotFound)) {
    return Fail(Errorw(fmt::format("update item: {} not found", id), {r.error()}));
  }
  return Fail(r.error());
}

// When fn fails, only what it wrote is undone. Earlier work in the caller's transaction stays, and
// the transaction can go on.
Status CatalogRepo::WithSavepoint(const Context& ctx, db::Querier& q, std::string_view name,
                                  const std::function<Status()>& fn) const {
  return db::WithSavepoint(ctx, q, name, fn);
}

// Three outcomes need telling apart: an unknown kind is an error, a missing row is an empty
// optional, and a row with a NULL stamp is an empty string. For "button" the id is a barcode. For
// "item_button" it is an item id, and of several buttons the one with the lowest sort order, then
// barcode, supplies the stamp.
Result<std::optional<std::string>> CatalogRepo::CatalogUpdatedAt(const Context& ctx, db::Querier& q,
                                                                 std::string_view kind, std::string_view id) const {
  // Each kind reads one fixed statement; the kind never reaches the SQL.
  static constexpr std::pair<std::string_view, std::string_view> kStamps[] = {
      {"item", "SELECT updated_at FROM items WHERE id = ?"},
      {"variant", "SELECT updated_at FROM item_variants WHERE id = ?"},
      {"category", "SELECT updated_at FROM categories WHERE id = ?"},
      {"button", "SELECT updated_at FROM shortcut_buttons WHERE barcode = ?"},
      {"modifier_group", "SELECT updated_at FROM item_modifier_groups WHERE id = ?"},
      {"item_button", "SELECT updated_at FROM shortcut_buttons WHERE item_id = ? ORDER BY sort_order, barcode LIMIT 1"},
  };
  std::string_view sql;
  // The kinds in the table are distinct, so at most one matches. The statement stays empty if none
  // does, which the next check turns into an error before any query runs.
  for (const auto& [k, s] : kStamps) {
    if (k == kind) sql = s;
  }
  if (sql.empty()) return Fail(Errorf("catalog updated_at: unknown kind {}", Quote(kind)));
  std::optional<std::string> stamp;
  auto st = q.QueryRow(ctx, sql, id).Scan(stamp);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return Fail(Wrap(st.error(), fmt::format("catalog updated_at {} {}", kind, id)));
  }
  return std::optional<std::string>(stamp.value_or(""));
}

// Inactive items are absent from the map, so a missing key does not prove that the item is gone.
// An item without a stamp is present with an empty string.
Result<std::map<std::string, std::string>> CatalogRepo::ActiveItemUpdatedAts(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT id, COALESCE(updated_at, '') FROM items WHERE is_active = 1");
  if (!rows) return Fail(Wrap(rows.error(), "item updated_at"));
  std::map<std::string, std::string> out;
  // Both strings are reused for each row, so the map must store copies and not take them over by
  // move.
  std::string id, stamp;
  while (rows->Next()) {
    if (auto st = rows->Scan(id, stamp); !st) return Fail(Wrap(st.error(), "item updated_at"));
    out[id] = stamp;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "item updated_at"));
  return out;
}

}  // namespace cv::catalog
