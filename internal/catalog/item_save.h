#pragma once
// The whole-item save: one item record from outside the till's own editing
// screens (a cloud directive, a row of the catalogue pull) applied in one
// step, with its category, tax code, sell-screen state, icon, barcodes and
// modifier-group links.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {

// Every field but the id may be absent; an absent field keeps the stored value.
struct ItemSavePatch {
  std::string ID;
  // Create the item when no item has the id; also lets a blank SKU pass on an
  // existing item (the stored SKU stays).
  bool Create = false;
  std::optional<std::string> Name;
  std::optional<int64_t> PriceMinor;
  std::optional<std::string> SKU;
  std::optional<std::string> CategoryID;  // blank: no category
  std::optional<std::string> Color;       // a palette hex code; blank: none
  std::optional<std::string> Icon;        // set:name; blank: none
  // The complete set; the first code becomes the primary one.
  std::optional<std::vector<std::string>> Barcodes;
  std::optional<bool> Active;
  std::optional<bool> IsWeighed;
  std::optional<bool> StockUntracked;
  std::optional<std::string> ItemType;
  // The complete lists, in display order.
  std::optional<std::vector<std::string>> ModifierGroupIDs;
  std::optional<std::vector<std::string>> ModifierOptOutIDs;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;
  bool ClearNetQuantity = false;
  std::optional<std::string> Description;
  std::optional<std::string> Unit;
  std::optional<std::string> TaxCodeID;  // blank: none
  std::optional<bool> AgeRestricted;
  std::optional<bool> SellScreenHidden;
  std::optional<bool> SellScreenRemoved;
};

struct ItemSaveResult {
  bool Created = false;
  // The item's name after the save.
  std::string Name;
  // The keys of the fields applied, in a fixed order ("name", "price_minor",
  // "sku", "category_id", "color", "is_weighed", "stock_untracked",
  // "item_type", "net_quantity", "description", "unit", "tax_code_id",
  // "age_restricted", "active", "sell_screen_hidden", "sell_screen_removed",
  // "icon", "barcodes", "modifier_group_ids", "modifier_opt_out_ids").
  std::vector<std::string> Changed;
  // The library tile a newly set icon replaced, for the caller to forget.
  std::string ClearedImagePath;
  bool operator==(const ItemSaveResult&) const = default;
};

inline constexpr int kMaxItemModifierGroups = 50;

// Reads the shop's enabled symbologies through the settings store of one handle.
class ItemSaveRepo {
 public:
  explicit ItemSaveRepo(db::DB& db) : settings_(db) {}

  // On the pool: the barcodes are resolved first, then everything is written
  // in one transaction, rolled back on any failure. Inside the caller's
  // transaction: a savepoint undoes the save's own rows on failure, and a
  // request carrying Barcodes (even none) is refused at once, since codes
  // must be resolved before a write transaction exists.
  Result<ItemSaveResult> SaveItem(const Context& ctx, db::Querier& q, ItemSavePatch patch) const;
  // Inside the caller's transaction with the barcodes resolved through it:
  // for a caller that changes no symbology setting in that transaction (the
  // cached set would keep what a rollback undoes).
  Result<ItemSaveResult> SaveItemInTx(const Context& ctx, db::Querier& q, ItemSavePatch patch) const;

 private:
  settings::SettingsRepo settings_;
};

// The first id that names no modifier group (active or not) is refused with
// "modifier group not found: <id>" (ErrModifierGroupNotFound).
Status requireGroupsTx(const Context& ctx, db::Querier& q, std::span<const std::string> ids);

// "SKU <sku> is already used by <name>" (or "by another item"), wrapping ErrSKUInUse.
Error skuTakenError(const Context& ctx, db::Querier& q, std::string_view sku, std::string_view item_id);

}  // namespace cv::catalog
