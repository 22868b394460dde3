// Item creation, updates, renames and the stock-planning numbers.
#include "internal/catalog/catalog_internal.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/received_name.h"
#include "internal/catalog/skus.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

namespace {

using catalogtypes::ItemInput;

// Bounds how often insertItemRow draws a new code when the generated one is already taken. A
// supplied SKU gets one try only.
constexpr int kItemSKUAttempts = 5;

Error nameRequired() { return Error("name required"); }
Error idRequired() { return Error("id required"); }

// The description's and the SKU's bounds; a text stored before them passes
// unchanged, like a name.
Status checkItemTexts(const ItemInput& item, const ItemInput* stored) {
  // stored is null for a new item, so both texts are checked. On an update a text is checked only
  // when it differs from the row, which lets an old, overlong description survive a change to
  // another field.
  if (!stored || item.Description != stored->Description) {
    if (auto st = catalogrules::CheckDescription(item.Description); !st) return st;
  }
  if (!stored || item.SKU != stored->SKU) {
    if (auto st = catalogrules::CheckCode(item.SKU); !st) return st;
  }
  return Ok();
}

// The checks and defaults of a new item, then its row and, for a tracked
// item, its stock row, all on q.
Result<std::string> createItemExec(const Context& ctx, db::Querier& q, ItemInput& item) {
  auto name = catalogrules::CheckCatalogName(item.Name);
  if (!name) return Fail(name.error());
  item.Name = std::move(*name);
  // Tested after the name rule has trimmed the text, so a name of spaces alone is refused here as
  // well as an empty one.
  if (item.Name.empty()) return Fail(nameRequired());
  if (auto st = checkItemTexts(item, nullptr); !st) return Fail(st.error());
  if (auto st = validatePriceMinor(item.BasePrice); !st) return Fail(st.error());
  if (item.Unit.empty()) item.Unit = "each";
  // An id chosen by the caller is kept; only an empty one is replaced by a new UUID.
  if (item.ID.empty()) {
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "insert item"));
    item.ID = std::move(*id);
  }
  // From here on rows are written. If the stock row then fails, the item row is already in place,
  // and it is the caller's transaction or savepoint that takes it out again.
  if (auto st = insertItemRow(ctx, q, item); !st) return Fail(st.error());
  if (!item.StockUntracked) {
    if (auto st = ensureInventoryRowExec(ctx, q, item.ID, ""); !st) return Fail(st.error());
  }
  return item.ID;
}

}  // namespace

// Checks the net quantity and the item type first, then inserts with the supplied SKU or with a
// generated one, drawing again while the generated code is taken. item keeps the normalised type
// and the final SKU.
Status insertItemRow(const Context& ctx, db::Querier& q, ItemInput& item) {
  if (auto st = validateNetQuantity(item); !st) return st;
  auto type = normalizeItemType(item.ItemType);
  if (!type) return Fail(type.error());
  item.ItemType = std::move(*type);
  // Trimming only decides whether a SKU was given. The text itself is stored as received, so " own
  // " keeps its spaces while "   " gets a generated code.
  const bool supplied = !TrimUnicodeSpace(item.SKU).empty();
  // Trying a supplied code again would meet the same clash, so only generated codes are retried.
  const int attempts = supplied ? 1 : kItemSKUAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!supplied) {
      // Drawn anew on each pass, so a code that another writer has stored since then is not
      // offered again.
      auto sku = nextItemSKU(ctx, q, item.CategoryID, nullptr);
      if (!sku) return Fail(Wrap(sku.error(), "generate item sku"));
      item.SKU = std::move(*sku);
    }
    // Optional references, the colour and the unit of the net quantity go in as NULL when empty,
    // so the row never holds an empty string as a category or tax code id.
    auto r = q.Exec(ctx,
                    "INSERT INTO items (id, sku, name, description, category_id, brand_id, unit, base_price, "
                    "tax_code_id, is_active, is_weighed, stock_untracked, age_restricted, item_type, color, "
                    "net_quantity_value, net_quantity_unit) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    item.ID, item.SKU, item.Name, item.Description, nullIfEmpty(item.CategoryID),
                    nullIfEmpty(item.BrandID), item.Unit, item.BasePrice, nullIfEmpty(item.TaxCodeID), item.IsActive,
                    item.IsWeighed, item.StockUntracked, item.AgeRestricted, item.ItemType, nullIfEmpty(item.Color),
                    item.NetQuantityValue, nullIfEmpty(item.NetQuantityUnit));
    if (r) return Ok();
    const Error& err = r.error();
    // Only a clash on items.sku can be cured by another code. A duplicate item id is a unique
    // violation too, but it would fail on each pass, so it is returned at once as an insert error.
    if (!db::isUniqueViolation(err) || err.message().find("items.sku") == std::string::npos) {
      return Fail(Wrap(err, "insert item"));
    }
    // A generated code another writer took meanwhile: draw the next one.
    if (supplied) break;
  }
  // Reached when a supplied SKU is taken or when all five generated ones were.
  return Fail(ErrSKUInUse);
}

Status ensureInventoryRowExec(const Context& ctx, db::Querier& q, std::string_view item_id,
                              std::string_view variant_id) {
  std::string location;
  // Matches the location by name or by its fixed id, so one that was renamed is still found. The
  // ordering makes the choice the same each time when two rows match.
  auto found =
      q.QueryRow(ctx, "SELECT id FROM stock_locations WHERE name = 'Main' OR id = 'loc_main' ORDER BY id LIMIT 1")
          .Scan(location);
  if (!found) {
    // No row only means that the location has yet to be created; any other error must stop here
    // and not lead to an insert.
    if (!Is(found.error(), db::ErrNoRows)) return Fail(Wrap(found.error(), "find default location"));
    if (auto r = q.Exec(ctx, "INSERT INTO stock_locations (id, name) VALUES ('loc_main', 'Main')"); !r) {
      return Fail(Wrap(r.error(), "create default location"));
    }
    location = "loc_main";
  }
  // An empty id becomes NULL, and the statement below compares with IS because NULL = NULL is not
  // true in SQL. With = the check would miss the existing row of an item without a variant, and
  // each call would add another.
  auto item = nullIfEmpty(item_id);
  auto variant = nullIfEmpty(variant_id);
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "insert inventory row"));
  // Check and insert are one statement, so a second call inserts nothing and a quantity already
  // counted stays as it is.
  auto r = q.Exec(ctx,
                  "INSERT INTO inventory (id, item_id, variant_id, location_id, quantity) "
                  "SELECT ?1, ?2, ?3, ?4, 0 WHERE NOT EXISTS (SELECT 1 FROM inventory "
                  "WHERE item_id IS ?2 AND variant_id IS ?3 AND location_id = ?4)",
                  *id, item, variant, location);
  if (!r) return Fail(Wrap(r.error(), "insert inventory row"));
  return Ok();
}

// Needs no database, so UpdateItemReturningWasActive calls it before it opens a transaction.
// updateItemExec repeats it for the callers that come straight there.
Status validateItemUpdate(const ItemInput& item) {
  if (item.ID.empty()) return Fail(idRequired());
  if (item.Name.empty()) return Fail(nameRequired());
  return validateNetQuantity(item);
}

Status updateItemExec(const Context& ctx, db::Querier& q, ItemInput& item, const ItemInput& stored) {
  if (auto st = validateItemUpdate(item); !st) return st;
  // The stored name is passed along so that an unchanged name is accepted even if it breaks the
  // rule for new ones, such as an old name with a tab.
  auto name = checkReceivedName(stored.Name, item.Name);
  if (!name) return Fail(name.error());
  item.Name = std::move(*name);
  // Needed a second time: a name of two spaces passes validateItemUpdate and becomes empty only
  // once it has been trimmed.
  if (item.Name.empty()) return Fail(nameRequired());
  if (auto st = checkItemTexts(item, &stored); !st) return st;
  // Like the name, a price stored before the range rule passes unchanged.
  if (item.BasePrice != stored.BasePrice) {
    if (auto st = validatePriceMinor(item.BasePrice); !st) return st;
  }
  auto type = normalizeItemType(item.ItemType);
  if (!type) return Fail(type.error());
  item.ItemType = std::move(*type);
  if (item.Unit.empty()) item.Unit = "each";
  // The parameters are numbered because ?1 is used twice: an empty SKU keeps the stored one, any
  // other text replaces it. The remaining columns are all overwritten, so item must be complete
  // and not just hold the changed fields.
  auto r = q.Exec(ctx,
                  "UPDATE items SET sku = CASE WHEN ?1 = '' THEN sku ELSE ?1 END, name = ?2, description = ?3, "
                  "category_id = ?4, brand_id = ?5, unit = ?6, base_price = ?7, tax_code_id = ?8, is_active = ?9, "
                  "is_weighed = ?10, stock_untracked = ?11, age_restricted = ?12, item_type = ?13, color = ?14, "
                  "net_quantity_value = ?15, net_quantity_unit = ?16, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?17",
                  item.SKU, item.Name, item.Description, nullIfEmpty(item.CategoryID), nullIfEmpty(item.BrandID),
                  item.Unit, item.BasePrice, nullIfEmpty(item.TaxCodeID), item.IsActive, item.IsWeighed,
                  item.StockUntracked, item.AgeRestricted, item.ItemType, nullIfEmpty(item.Color),
                  item.NetQuantityValue, nullIfEmpty(item.NetQuantityUnit), item.ID);
  if (!r) {
    // The id is not among the columns set, so a unique clash here is reported as the SKU's.
    if (db::isUniqueViolation(r.error())) return Fail(ErrSKUInUse);
    return Fail(Wrap(r.error(), "update item"));
  }
  // SQLite counts a matched row even when its values stay the same, so zero means that no item has
  // this id.
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  // An item that was untracked until now gets its stock row here. Going the other way removes
  // nothing: the existing row stays.
  if (!item.StockUntracked) return ensureInventoryRowExec(ctx, q, item.ID, "");
  return Ok();
}

// A single statement, so it opens no transaction of its own. Inside a caller's transaction the
// change is kept or undone with the rest.
Status setItemReorderLevelExec(const Context& ctx, db::Querier& q, std::string_view id, int level) {
  if (id.empty()) return Fail(idRequired());
  auto r = q.Exec(ctx, "UPDATE items SET reorder_level = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", level, id);
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  return Ok();
}

// The label names the item or the variant path of SetItemName, so a failed commit tells which of
// the two was being renamed.
Status commitSetName(db::TxScope& tx, std::string_view label) {
  if (auto st = tx.Commit(); !st) return Fail(Wrap(st.error(), fmt::format("{}: commit", label)));
  return Ok();
}

// item is taken by value because createItemExec fills in the id, SKU, unit and type; the caller's
// own copy stays as it was. The item row and its stock row are kept or dropped together on both
// paths below.
Result<std::string> CatalogRepo::CreateItem(const Context& ctx, db::Querier& q, ItemInput item) const {
  if (q.InTransaction()) {
    // The savepoint keeps the caller's transaction free of an item whose
    // stock row failed.
    std::string id;
    auto st = db::WithSavepoint(ctx, q, "create_item", [&]() -> Status {
      auto r = createItemExec(ctx, q, item);
      if (!r) return Fail(r.error());
      // The callback can return only a Status, so the new id leaves it through the captured
      // variable.
      id = std::move(*r);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return id;
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "create item: begin"));
  auto id = createItemExec(ctx, *tx, item);
  // Returning before the commit drops the item row too if it was already written.
  if (!id) return id;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "create item: commit"));
  return id;
}

Result<bool> CatalogRepo::UpdateItemReturningWasActive(const Context& ctx, db::Querier& q, ItemInput item) const {
  if (auto st = validateItemUpdate(item); !st) return Fail(st.error());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "update item: begin"));
  // Read inside the transaction, so the row that the name, text and price rules compare against is
  // the one about to be overwritten.
  auto stored = getItemExec(ctx, *tx, item.ID);
  if (!stored) return Fail(Wrap(stored.error(), "update item"));
  if (!*stored) return Fail(ErrItemNotFound);
  const bool was_active = (*stored)->IsActive;
  // Has to come before the update, which overwrites base_price; the history needs the price from
  // before the change.
  auto prev = resolveCurrentPriceExec(ctx, *tx, item.ID, "");
  if (!prev) return Fail(Wrap(prev.error(), "update item"));
  if (auto st = updateItemExec(ctx, *tx, item, **stored); !st) return Fail(st.error());
  // Gets the state before and after, so that a change of the item's active flag can be carried
  // over to its variants: reactivating a shirt brings back its size L.
  if (auto st = cascadeItemActiveToVariants(ctx, *tx, item.ID, was_active, item.IsActive); !st) {
    return Fail(Wrap(st.error(), "update item"));
  }
  // Without an earlier price there is no change to record. With one, 250 to 300 writes a history
  // row, while saving 300 again adds none.
  if (*prev) {
    if (auto st = recordPriceChangeExec(ctx, *tx, item.ID, "", **prev, item.BasePrice, clock::Now()); !st) {
      return Fail(Wrap(st.error(), "update item: record price change"));
    }
  }
  // The row, the variants and the history become visible together; an error in any of them leaves
  // before this line.
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "update item: commit"));
  return was_active;
}

Result<bool> CatalogRepo::UpdateItemPartial(const Context& ctx, db::Querier& q, std::string_view id,
                                            const ItemPatch& patch) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "update item partial: begin"));
  auto stored = getItemExec(ctx, *tx, id);
  if (!stored) return Fail(stored.error());
  // An unknown id is a plain false here and not ErrItemNotFound, so callers have to look at the
  // value as well as at the error.
  if (!*stored) return false;
  // Changes go into a copy, because updateItemExec still needs the untouched row to see which
  // fields differ.
  ItemInput merged = **stored;
  // An empty SKU is merged as it is, and the update statement then keeps the stored one. An empty
  // colour, in contrast, clears the column to NULL.
  if (patch.SKU) merged.SKU = *patch.SKU;
  if (patch.Description) merged.Description = *patch.Description;
  if (patch.Unit) merged.Unit = *patch.Unit;
  if (patch.Color) merged.Color = *patch.Color;
  if (patch.IsWeighed) merged.IsWeighed = *patch.IsWeighed;
  if (patch.StockUntracked) merged.StockUntracked = *patch.StockUntracked;
  // ItemPatch has neither a price nor an active flag, so this path needs no history row and no
  // change to the variants.
  if (auto st = updateItemExec(ctx, *tx, merged, **stored); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "update item partial: commit"));
  return true;
}

// The id may belong to an item or to an active variant; items are tried first. The stored name is
// read and the new one written in one transaction, so the comparison holds when the write happens.
Status CatalogRepo::SetItemName(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name) const {
  if (id.empty() || TrimUnicodeSpace(name).empty()) return Fail(Error("id and name required"));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "set item name: begin"));
  std::string stored;
  auto item = tx->QueryRow(ctx, "SELECT name FROM items WHERE id = ?", id).Scan(stored);
  if (item) {
    auto checked = checkReceivedName(stored, name);
    if (!checked) return Fail(checked.error());
    auto r = tx->Exec(ctx, "UPDATE items SET name = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", *checked, id);
    if (!r) return Fail(Wrap(r.error(), "set item name"));
    return commitSetName(*tx, "set item name");
  }
  // Only a missing item leads on to the variants. Any other read error ends the call, or it would
  // be mistaken for an unknown id.
  if (!Is(item.error(), db::ErrNoRows)) return Fail(Wrap(item.error(), "set item name"));
  // A deactivated variant is treated like an unknown id and keeps its name.
  auto variant = tx->QueryRow(ctx, "SELECT name FROM item_variants WHERE id = ? AND is_active = 1", id).Scan(stored);
  if (!variant) {
    if (Is(variant.error(), db::ErrNoRows)) return Fail(ErrItemNotFound);
    return Fail(Wrap(variant.error(), "set variant name"));
  }
  auto checked = checkReceivedName(stored, name);
  if (!checked) return Fail(checked.error());
  auto r =
      tx->Exec(ctx, "UPDATE item_variants SET name = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ? AND is_active = 1",
               *checked, id);
  if (!r) return Fail(Wrap(r.error(), "set variant name"));
  return commitSetName(*tx, "set variant name");
}

Status CatalogRepo::SetItemCostPrice(const Context& ctx, db::Querier& q, std::string_view id, int64_t cost) const {
  if (id.empty()) return Fail(idRequired());
  // The cost follows the same range rule as the selling price, so -5 is refused before anything is
  // written.
  if (auto st = validatePriceMinor(cost); !st) return st;
  auto r = q.Exec(ctx, "UPDATE items SET cost_price = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", cost, id);
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  return Ok();
}

Status CatalogRepo::SetItemLeadTimeDays(const Context& ctx, db::Querier& q, std::string_view id, int days) const {
  if (id.empty()) return Fail(idRequired());
  auto r = q.Exec(ctx, "UPDATE items SET lead_time_days = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", days, id);
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  return Ok();
}

Status CatalogRepo::SetItemReorderLevel(const Context& ctx, db::Querier& q, std::string_view id, int level) const {
  return setItemReorderLevelExec(ctx, q, id, level);
}

}  // namespace cv::catalog
