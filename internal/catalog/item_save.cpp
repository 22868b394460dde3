// The whole-item save and the checks it shares with the category links.
#include "internal/catalog/item_save.h"

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/received_name.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/clock/clock.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"
#include "internal/iconid/icon_library.h"
#include "internal/iconid/iconid.h"

namespace cv::catalog {

namespace {

using catalogtypes::ItemInput;

// What prepareItemPatch hands to saveItemTx: the patch with its fields checked and the barcode set
// already resolved. Checks that need no stored item are done before any row is written; saveItemTx
// then makes those that depend on the stored record, the category, the tax code and the groups.
struct preparedSave {
  ItemSavePatch patch;
  // Empty both when no codes were sent and when an empty list was sent. Only patch.Barcodes tells
  // the two apart: absent leaves the stored codes alone, present and empty deletes them all.
  std::vector<resolvedBarcode> barcodes;
};

// Takes the patch by value, tidies it in place and moves it into the result, stopping at the first
// field that fails. It writes nothing itself, so a refusal here needs no rollback of item rows.
Result<preparedSave> prepareItemPatch(const Context& ctx, db::Querier& q, const settings::SettingsRepo& settings,
                                      bool allow_barcodes, ItemSavePatch p) {
  // The id is trimmed before anything else because every later lookup and write is keyed by it.
  p.ID = std::string(TrimUnicodeSpace(p.ID));
  if (p.ID.empty()) return Fail(Error("missing id"));
  trimIn(p.Name);
  if (p.Name && p.Name->empty()) return Fail(Error("the item name must not be blank"));
  // Zero is a valid price and so is kMaxPriceMinor itself; only values outside that range are
  // refused.
  if (p.PriceMinor) {
    if (*p.PriceMinor < 0) return Fail(Error("the price must not be negative"));
    if (*p.PriceMinor > kMaxPriceMinor) {
      return Fail(Errorf("the price must be at most {} in minor units", kMaxPriceMinor));
    }
  }
  trimIn(p.SKU);
  trimIn(p.Color);
  if (p.Color && !catalogtypes::ValidItemColor(*p.Color)) {
    return Fail(Errorf("colour {:?} is not one of the palette colours", *p.Color));
  }
  trimIn(p.Icon);
  // A blank icon skips the format check because it means "no icon" and is handled by
  // saveItemIconTx.
  if (p.Icon && !p.Icon->empty() && !iconid::ValidFormat(*p.Icon)) {
    return Fail(Errorf("icon {:?} is not a valid icon id", *p.Icon));
  }
  preparedSave out;
  if (p.Barcodes) {
    if (!allow_barcodes) return Fail(Error("save item: barcodes cannot be saved inside a caller's transaction"));
    // Resolved here, ahead of the writes, so saveItemTx works from keys and types and does not
    // read the settings store for them.
    auto set = resolveBarcodeSet(ctx, q, settings, *p.Barcodes, "an item");
    if (!set) return Fail(set.error());
    out.barcodes = std::move(*set);
  }
  for (const auto* list : {&p.ModifierGroupIDs, &p.ModifierOptOutIDs}) {
    // The count is taken on the list as sent, before replaceGroupListTx drops duplicates: 51
    // entries are refused even when two of them name the same group.
    if (*list && (*list)->size() > static_cast<size_t>(kMaxItemModifierGroups)) {
      return Fail(Errorf("an item can have at most {} modifier groups", kMaxItemModifierGroups));
    }
  }
  // Value and unit travel as a pair. 500 with "g" passes; 500 alone, "g" alone, 0 with "g", or a
  // pair sent together with ClearNetQuantity all give ErrInvalidNetQuantity. saveItemTx relies on
  // this when it copies both fields without looking at them again.
  if (p.NetQuantityValue || p.NetQuantityUnit) {
    const bool unit_ok = p.NetQuantityUnit && (*p.NetQuantityUnit == "g" || *p.NetQuantityUnit == "ml" ||
                                               *p.NetQuantityUnit == "ea");
    if (p.ClearNetQuantity || !p.NetQuantityValue || !unit_ok || *p.NetQuantityValue <= 0) {
      return Fail(ErrInvalidNetQuantity);
    }
  }
  trimIn(p.Description);
  trimIn(p.Unit);
  trimIn(p.TaxCodeID);
  // The patch is moved last, after the barcodes and lists have been read from it. Its Barcodes
  // field stays set, as saveItemTx uses it to see that a set was sent.
  out.patch = std::move(p);
  return out;
}

// A failed read and a missing category give different errors: the first is wrapped with its cause,
// the second names the id. An inactive category counts as missing.
Status requireActiveCategory(const Context& ctx, db::Querier& q, const std::string& id) {
  auto found = db::rowExists(ctx, q, "SELECT 1 FROM categories WHERE id = ? AND is_active = 1", id);
  if (!found) return Fail(Wrap(found.error(), "save item: check category"));
  if (!*found) return Fail(Errorf("category {} does not exist on this till or is deleted", id));
  return Ok();
}

// Same rule as requireActiveCategory, for tax codes: an inactive one cannot be newly assigned.
Status requireActiveTaxCode(const Context& ctx, db::Querier& q, const std::string& id) {
  auto found = db::rowExists(ctx, q, "SELECT 1 FROM tax_codes WHERE id = ? AND is_active = 1", id);
  if (!found) return Fail(Wrap(found.error(), "save item: check tax code"));
  if (!*found) return Fail(Errorf("tax code {} does not exist on this till or is inactive", id));
  return Ok();
}

// Removal outranks hiding. With SellScreenRemoved true, a SellScreenHidden in the same patch is
// ignored, the hidden flag is reset to 0 and only "sell_screen_removed" is reported. With it
// false, both flags are written and both keys reported.
Status saveItemSellScreenTx(const Context& ctx, db::Querier& q, ItemSaveResult& res, const ItemSavePatch& p) {
  const bool removing = p.SellScreenRemoved.value_or(false);
  if (p.SellScreenHidden && !removing) {
    auto r = q.Exec(ctx, fmt::format("UPDATE items SET sell_screen_hidden = ?, updated_at = {} WHERE id = ?", kStampNow),
                    *p.SellScreenHidden, p.ID);
    if (!r) return Fail(Wrap(r.error(), "save item: sell screen hidden"));
    res.Changed.emplace_back("sell_screen_hidden");
  }
  if (!p.SellScreenRemoved) return Ok();
  if (removing) {
    auto r = q.Exec(ctx,
                    fmt::format("UPDATE items SET sell_screen_removed = 1, sell_screen_hidden = 0, updated_at = {} "
                                "WHERE id = ?",
                                kStampNow),
                    p.ID);
    if (!r) return Fail(Wrap(r.error(), "save item: remove from sell screen"));
    // The item's shortcut rows go with it. Setting the removed flag back to 0 later does not bring
    // them back.
    if (auto d = q.Exec(ctx, "DELETE FROM shortcut_buttons WHERE item_id = ?", p.ID); !d) {
      return Fail(Wrap(d.error(), "save item: remove from sell screen: clear shortcut rows"));
    }
  } else {
    auto r = q.Exec(ctx, fmt::format("UPDATE items SET sell_screen_removed = 0, updated_at = {} WHERE id = ?", kStampNow),
                    p.ID);
    if (!r) return Fail(Wrap(r.error(), "save item: sell screen removed"));
  }
  res.Changed.emplace_back("sell_screen_removed");
  return Ok();
}

// A photo is never replaced by an icon; a library tile gives way to it.
Status saveItemIconTx(const Context& ctx, db::Querier& q, std::string_view item_id, const std::string& icon,
                      ItemSaveResult& res) {
  auto path = db::QueryOptional<std::string>(
      ctx, q, "SELECT path FROM item_images WHERE item_id = ? AND role = 'thumbnail'", item_id);
  if (!path) return Fail(Wrap(path.error(), "save item: read thumbnail"));
  const std::string thumb = path->value_or("");
  // A thumbnail counts as a library tile when its path maps back to an icon id; any other
  // non-empty path is treated as a photo.
  const bool tile = !thumb.empty() && iconid::IDForAssetPath(thumb).has_value();
  bool drop = false;
  // drop means the picture is rewritten through setItemPictureExec with an empty path. A new icon
  // does so over a tile or no thumbnail; a blank icon only over a tile. With a photo present, just
  // the icon column changes.
  if (!icon.empty()) {
    drop = thumb.empty() || tile;
    // Reported only when a new icon takes the tile's place; clearing the icon drops the tile but
    // leaves this field empty.
    if (tile) res.ClearedImagePath = thumb;
  } else {
    drop = tile;
  }
  if (!drop) {
    auto r = q.Exec(ctx, "UPDATE items SET icon = ? WHERE id = ?", nullIfEmpty(icon), item_id);
    if (!r) return Fail(Wrap(r.error(), "save item: icon"));
    return Ok();
  }
  return setItemPictureExec(ctx, q, item_id, "", icon);
}

// Makes the stored codes equal the set sent. With A and B stored and B, C sent, A is deleted, B is
// updated and becomes primary, and C is inserted as non-primary.
Status replaceItemBarcodesTx(const Context& ctx, db::Querier& q, std::string_view item_id,
                             const std::vector<resolvedBarcode>& set) {
  // Every code is checked before the first delete or insert, so a conflict on the last one is
  // found while the item's rows are still untouched.
  for (const auto& b : set) {
    if (auto st = ensureBarcodeAvailable(ctx, q, b.key, "item", item_id); !st) {
      Error err = st.error();
      // The conflict is rebuilt with the code as it was sent, since the check only knows the
      // resolved key and the sender would not necessarily recognise that.
      if (const auto* c = As<BarcodeConflictError>(err)) err = NewBarcodeConflictError(c->TargetType, c->TargetID, b.raw);
      return Fail(Wrap(err, fmt::format("barcode {}", b.raw)));
    }
  }
  // Codes are collected first and the block ends the row reader's life before the deletes below
  // change the same table.
  std::vector<std::string> current;
  {
    auto rows = q.Query(ctx, "SELECT barcode FROM item_barcodes WHERE item_id = ?", item_id);
    if (!rows) return Fail(Wrap(rows.error(), "save item: read barcodes"));
    while (rows->Next()) {
      std::string code;
      if (auto st = rows->Scan(code); !st) return Fail(Wrap(st.error(), "save item: read barcodes"));
      current.push_back(std::move(code));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "save item: read barcodes"));
  }
  std::set<std::string> keep;
  for (const auto& b : set) keep.insert(b.key);
  for (const auto& code : current) {
    if (keep.contains(code)) continue;
    if (auto r = q.Exec(ctx, "DELETE FROM item_barcodes WHERE barcode = ? AND item_id = ?", code, item_id); !r) {
      return Fail(Wrap(r.error(), "save item: delete barcode"));
    }
  }
  // Position decides the primary flag: index 0 gets it and the others lose it, including a kept
  // code that was primary before.
  for (size_t i = 0; i < set.size(); ++i) {
    const auto& b = set[i];
    // An existing row is updated in place, and the WHERE limits that to rows of this item, so the
    // statement cannot take a code over from another one. Such a clash is reported by the
    // availability check above.
    auto r = q.Exec(ctx,
                    "INSERT INTO item_barcodes (barcode, item_id, barcode_type, is_primary) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(barcode) DO UPDATE SET barcode_type = excluded.barcode_type, "
                    "is_primary = excluded.is_primary WHERE item_barcodes.item_id = excluded.item_id",
                    b.key, item_id, b.typ, i == 0);
    if (!r) return Fail(Wrap(r.error(), fmt::format("save item: write barcode {}", b.raw)));
  }
  return Ok();
}

// Serves both lists by delete and reinsert. An empty list therefore clears the table's rows for
// the item. Links store their order, opt-outs do not.
Status replaceGroupListTx(const Context& ctx, db::Querier& q, std::string_view item_id,
                          const std::vector<std::string>& sent, bool opt_outs) {
  const auto ids = db::dedupeIDs(sent);
  // Unknown groups are refused before the delete, so the old list is not cleared for a set that
  // cannot be written.
  if (auto st = requireGroupsTx(ctx, q, ids); !st) return st;
  const std::string_view table = opt_outs ? "item_modifier_group_opt_outs" : "item_modifier_group_links";
  if (auto r = q.Exec(ctx, fmt::format("DELETE FROM {} WHERE item_id = ?", table), item_id); !r) {
    return Fail(Wrap(r.error(), opt_outs ? "save item: clear opt-outs" : "save item: clear group links"));
  }
  // The index runs over the deduplicated list, so sort_order is 0, 1, 2 and so on without gaps.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = opt_outs ? q.Exec(ctx, "INSERT INTO item_modifier_group_opt_outs (item_id, group_id) VALUES (?, ?)",
                               item_id, ids[i])
                      : q.Exec(ctx,
                               "INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) VALUES (?, ?, ?)",
                               item_id, ids[i], static_cast<int64_t>(i));
    if (!r) return Fail(Wrap(r.error(), opt_outs ? "save item: opt out" : "save item: link group"));
  }
  return Ok();
}

// Needs an open transaction or savepoint: it writes several tables in turn and returns at the
// first error without undoing anything, leaving that to its caller. The patch is taken by value
// because fields are trimmed and reset along the way.
Result<ItemSaveResult> saveItemTx(const Context& ctx, db::Querier& q, const std::vector<resolvedBarcode>& barcodes,
                                  ItemSavePatch p) {
  ItemSaveResult res;
  auto stored = getItemExec(ctx, q, p.ID);
  if (!stored) return Fail(stored.error());
  if (!*stored) {
    if (!p.Create) return Fail(ErrItemNotFound);
    if (!p.Name) return Fail(Error("a new item needs a name"));
    if (!p.PriceMinor) return Fail(Error("a new item needs a price"));
    // Only the fields set here go in with the creation. The rest, such as colour or tax code, are
    // applied by the shared update path below, which a new item also passes through.
    ItemInput fresh;
    fresh.ID = p.ID;
    fresh.Name = *p.Name;
    fresh.BasePrice = *p.PriceMinor;
    fresh.IsActive = true;
    if (p.SKU) fresh.SKU = *p.SKU;
    if (p.StockUntracked) fresh.StockUntracked = *p.StockUntracked;
    if (p.ItemType) fresh.ItemType = *p.ItemType;
    if (p.CategoryID) {
      trimIn(p.CategoryID);
      if (!p.CategoryID->empty()) {
        if (auto st = requireActiveCategory(ctx, q, *p.CategoryID); !st) return Fail(st.error());
        fresh.CategoryID = *p.CategoryID;
      }
    }
    CatalogRepo catalog;
    if (auto id = catalog.CreateItem(ctx, q, fresh); !id) {
      if (Is(id.error(), ErrSKUInUse) && p.SKU) return Fail(skuTakenError(ctx, q, *p.SKU, p.ID));
      return Fail(id.error());
    }
    // Read back so that the update below starts from the record as stored, not from the values
    // handed to CreateItem.
    stored = getItemExec(ctx, q, p.ID);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(ErrItemNotFound);
    res.Created = true;
    // The SKU went in with CreateItem, so it is not applied a second time, and "sku" does not
    // appear in Changed for a new item.
    p.SKU.reset();
  } else if (p.SKU && p.SKU->empty()) {
    if (!p.Create) return Fail(Error("the sku must not be blank"));
    // Dropping the field keeps the stored SKU and leaves "sku" out of Changed.
    p.SKU.reset();
  }
  // The untouched copy is needed after the edits: the name check, updateItemExec and the variant
  // cascade all compare against it.
  const ItemInput before = **stored;
  ItemInput item = before;
  auto& changed = res.Changed;

  // A price changed without its history row would lose the change from the
  // record, so a failed read of the price in force stops the save.
  std::optional<int64_t> in_force;
  if (!res.Created) {
    auto prev = resolveCurrentPriceExec(ctx, q, p.ID, "");
    if (!prev) return Fail(Wrap(prev.error(), "save item: read price in force"));
    in_force = *prev;
  }
  if (p.Name) {
    // The stored name is the one this check returns, which is why the result reports item.Name and
    // not the name sent.
    auto name = checkReceivedName(before.Name, *p.Name);
    if (!name) return Fail(name.error());
    item.Name = std::move(*name);
    changed.emplace_back("name");
  }
  if (p.PriceMinor) {
    item.BasePrice = *p.PriceMinor;
    changed.emplace_back("price_minor");
  }
  if (p.SKU) {
    item.SKU = *p.SKU;
    changed.emplace_back("sku");
  }
  // An absent category keeps the stored one, a blank one removes it, and any other must be active.
  // The trim has to come first, or a value of spaces would be looked up as an id.
  if (p.CategoryID) {
    trimIn(p.CategoryID);
    if (p.CategoryID->empty()) {
      item.CategoryID.reset();
    } else {
      if (auto st = requireActiveCategory(ctx, q, *p.CategoryID); !st) return Fail(st.error());
      item.CategoryID = *p.CategoryID;
    }
    changed.emplace_back("category_id");
  }
  if (p.Color) {
    item.Color = *p.Color;
    changed.emplace_back("color");
  }
  if (p.IsWeighed) {
    item.IsWeighed = *p.IsWeighed;
    changed.emplace_back("is_weighed");
  }
  if (p.StockUntracked) {
    item.StockUntracked = *p.StockUntracked;
    changed.emplace_back("stock_untracked");
  }
  if (p.ItemType) {
    item.ItemType = *p.ItemType;
    changed.emplace_back("item_type");
  }
  // Both halves are present here, as prepareItemPatch refused anything else, so the two optionals
  // are copied as they are.
  if (p.NetQuantityValue || p.NetQuantityUnit) {
    item.NetQuantityValue = p.NetQuantityValue;
    item.NetQuantityUnit = p.NetQuantityUnit;
    changed.emplace_back("net_quantity");
  } else if (p.ClearNetQuantity) {
    item.NetQuantityValue.reset();
    item.NetQuantityUnit.reset();
    changed.emplace_back("net_quantity");
  }
  if (p.Description) {
    item.Description = *p.Description;
    changed.emplace_back("description");
  }
  if (p.Unit) {
    item.Unit = *p.Unit;
    changed.emplace_back("unit");
  }
  if (p.TaxCodeID) {
    if (p.TaxCodeID->empty()) {
      item.TaxCodeID.reset();
    } else {
      if (auto st = requireActiveTaxCode(ctx, q, *p.TaxCodeID); !st) return Fail(st.error());
      item.TaxCodeID = *p.TaxCodeID;
    }
    changed.emplace_back("tax_code_id");
  }
  if (p.AgeRestricted) {
    item.AgeRestricted = *p.AgeRestricted;
    changed.emplace_back("age_restricted");
  }
  if (p.Active) {
    item.IsActive = *p.Active;
    changed.emplace_back("active");
  }
  // The record's own columns are written in one update, after all the field checks above have
  // passed.
  if (auto st = updateItemExec(ctx, q, item, before); !st) {
    if (Is(st.error(), ErrSKUInUse)) return Fail(skuTakenError(ctx, q, item.SKU, p.ID));
    return Fail(st.error());
  }
  if (!res.Created) {
    // The old side of the history row is the price in force read before the update, not
    // before.BasePrice, as the two can differ. Without such a price no row is written.
    if (in_force) {
      if (auto st = recordPriceChangeExec(ctx, q, p.ID, "", *in_force, item.BasePrice, clock::Now()); !st) {
        return Fail(Wrap(st.error(), "save item: record price change"));
      }
    }
    // Gets the active flag from before and after the edit, so that the variants can follow a
    // change of the item's state.
    if (auto st = cascadeItemActiveToVariants(ctx, q, p.ID, before.IsActive, item.IsActive); !st) {
      return Fail(Wrap(st.error(), "save item"));
    }
  }
  if (auto st = saveItemSellScreenTx(ctx, q, res, p); !st) return Fail(st.error());
  if (p.Icon) {
    if (auto st = saveItemIconTx(ctx, q, p.ID, *p.Icon, res); !st) return Fail(st.error());
    changed.emplace_back("icon");
  }
  // The resolved set is what gets written; the patch's own list only signals that one was sent.
  if (p.Barcodes) {
    if (auto st = replaceItemBarcodesTx(ctx, q, p.ID, barcodes); !st) return Fail(st.error());
    changed.emplace_back("barcodes");
  }
  if (p.ModifierGroupIDs) {
    if (auto st = replaceGroupListTx(ctx, q, p.ID, *p.ModifierGroupIDs, false); !st) return Fail(st.error());
    changed.emplace_back("modifier_group_ids");
  }
  if (p.ModifierOptOutIDs) {
    if (auto st = replaceGroupListTx(ctx, q, p.ID, *p.ModifierOptOutIDs, true); !st) return Fail(st.error());
    changed.emplace_back("modifier_opt_out_ids");
  }
  // Set on every successful save, even when the patch carried no name.
  res.Name = item.Name;
  return res;
}

}  // namespace

// One lookup per id, stopping at the first that is missing; an empty list passes without a query.
Status requireGroupsTx(const Context& ctx, db::Querier& q, std::span<const std::string> ids) {
  for (const auto& id : ids) {
    auto found = db::rowExists(ctx, q, "SELECT 1 FROM item_modifier_groups WHERE id = ?", id);
    if (!found) return Fail(Wrap(found.error(), "check modifier group"));
    if (!*found) return Fail(Errorw(fmt::format("{}: {}", ErrModifierGroupNotFound, id), {ErrModifierGroupNotFound}));
  }
  return Ok();
}

// Only builds the message, after a write has already failed with ErrSKUInUse. If the name lookup
// fails or finds nothing, the general wording is used, so the SKU conflict is still what the
// caller sees.
Error skuTakenError(const Context& ctx, db::Querier& q, std::string_view sku, std::string_view item_id) {
  auto name = db::QueryOptional<std::string>(ctx, q, "SELECT name FROM items WHERE sku = ? AND id <> ? LIMIT 1", sku,
                                             item_id);
  if (name && *name) return Errorw(fmt::format("SKU {} is already used by {}: {}", sku, **name, ErrSKUInUse), {ErrSKUInUse});
  return Errorw(fmt::format("SKU {} is already used by another item: {}", sku, ErrSKUInUse), {ErrSKUInUse});
}

Result<ItemSaveResult> ItemSaveRepo::SaveItem(const Context& ctx, db::Querier& q, ItemSavePatch patch) const {
  // The barcode refusal comes before any other check here, so a patch with both codes and a blank
  // id gets the transaction error.
  if (q.InTransaction()) {
    if (patch.Barcodes) return Fail(Error("save item: barcodes cannot be saved inside a caller's transaction"));
    return SaveItemInTx(ctx, q, std::move(patch));
  }
  // Preparation runs on the plain handle, before Begin, so the barcode settings are read outside
  // the write transaction.
  auto prepared = prepareItemPatch(ctx, q, settings_, true, std::move(patch));
  if (!prepared) return Fail(prepared.error());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "save item: begin"));
  auto res = saveItemTx(ctx, *tx, prepared->barcodes, std::move(prepared->patch));
  // Returning without Commit abandons the transaction, and with it every row saveItemTx wrote.
  if (!res) return res;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "save item: commit"));
  return res;
}

// Refuses to run outside a transaction, since a savepoint here is meant to be nested in the
// caller's own. Preparation comes before the savepoint, so a patch refused there never opens one.
Result<ItemSaveResult> ItemSaveRepo::SaveItemInTx(const Context& ctx, db::Querier& q, ItemSavePatch patch) const {
  if (!q.InTransaction()) return Fail(Error("save item: transaction required"));
  auto prepared = prepareItemPatch(ctx, q, settings_, true, std::move(patch));
  if (!prepared) return Fail(prepared.error());
  return inSavepoint<ItemSaveResult>(ctx, q, "save_item", [&] {
    // The callback moves the patch out of prepared, so it can be run only once.
    return saveItemTx(ctx, q, prepared->barcodes, std::move(prepared->patch));
  });
}

}  // namespace cv::catalog
