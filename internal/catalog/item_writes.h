#pragma once
// The routines behind the item writes, shared by the whole-item save, the
// variant rows and the sync-state update: each runs on the handle or inside
// the caller's transaction alike.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/db/db.h"

namespace cv::catalog {

// The fields UpdateItemPartial may change; absent ones keep the stored value.
struct ItemPatch {
  std::optional<std::string> SKU;
  std::optional<std::string> Description;
  std::optional<std::string> Unit;
  std::optional<std::string> Color;
  std::optional<bool> IsWeighed;
  std::optional<bool> StockUntracked;
};

// Inserts the row of a new item, normalising item in place (item type, a
// generated SKU when the given one is blank). Errors: ErrInvalidNetQuantity,
// ErrInvalidItemType, ErrSKUInUse, "generate item sku: ...", "insert item: ...".
Status insertItemRow(const Context& ctx, db::Querier& q, catalogtypes::ItemInput& item);

// The zero stock row of an item or a variant (one of the ids empty) at the
// default location, creating ("loc_main", "Main") when the shop has none; a
// second call writes nothing. Errors: "find default location: ...", "create
// default location: ...", "insert inventory row: ...".
Status ensureInventoryRowExec(const Context& ctx, db::Querier& q, std::string_view item_id,
                              std::string_view variant_id);

// "id required", "name required" (an empty name), ErrInvalidNetQuantity.
Status validateItemUpdate(const catalogtypes::ItemInput& item);

// Rewrites the item's row from item (normalised in place); stored is the row
// as read in the same transaction, against which an unchanged name passes
// without the single-line rule. The stock row of a tracked item is ensured.
// Errors: those of validateItemUpdate, the name rule's, ErrPriceOutOfRange,
// ErrInvalidItemType, ErrSKUInUse, ErrItemNotFound, "update item: ...".
Status updateItemExec(const Context& ctx, db::Querier& q, catalogtypes::ItemInput& item,
                      const catalogtypes::ItemInput& stored);

// Errors: "id required", ErrItemNotFound, the database's as is.
Status setItemReorderLevelExec(const Context& ctx, db::Querier& q, std::string_view id, int level);

// Commits tx; a failure reads "<label>: commit: ...".
Status commitSetName(db::TxScope& tx, std::string_view label);

}  // namespace cv::catalog
