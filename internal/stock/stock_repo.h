#pragma once
// The stock ledger: balances per location and item or variant (table
// inventory), the signed movements that change them (table stock_movements,
// each with its audit row), the reads of a whole sale's stock, and the
// low-stock lists read from the balances.
//
// StockRepo holds nothing: every operation runs on the querier it is given.
// Failures come back wrapped with the operation, never logged here.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/stock/stock_levels.h"
#include "internal/stock/stock_movements.h"
#include "internal/stock/stock_pages.h"

namespace cv::stock {

class StockRepo {
 public:
  // What is below its item's reorder level: item rows first, then variant
  // rows, each by item name (variants then by name). An empty location means
  // every location, listing each item-level row (or the item once without
  // one). For a location, an item without a row there but with rows elsewhere
  // is "not stocked here" and listed only while that location exists and
  // stock may not go below zero. Untracked items are never listed; an item
  // with active variants but no item-level row is listed through them.
  Result<std::vector<LowStockItem>> LowStockItemsFor(const Context& ctx, db::Querier& q, std::string_view location_id,
                                                     bool allow_negative) const;
  // The rows of LowStockItemsFor from offset, at most limit of them, and how
  // many there are in all; only the page's rows are kept.
  Result<LowStockPage> LowStockPageFor(const Context& ctx, db::Querier& q, std::string_view location_id,
                                       bool allow_negative, int64_t offset, int64_t limit) const;
  // LowStockItemsFor with negative stock not allowed.
  Result<std::vector<LowStockItem>> GetLowStockItems(const Context& ctx, db::Querier& q,
                                                     std::string_view location_id) const;

  // --- Stock levels and sell rates ------------------------------------------
  // Every balance of an active, tracked item (by item name, then location
  // name), then of an active variant of one (by item, variant, location),
  // inactive locations included; names in plain text order.
  Result<std::vector<LowStockItem>> ListStockLevels(const Context& ctx, db::Querier& q) const;
  // ListStockLevels and what was never stocked anywhere (an item without
  // active variants, or an active variant), at 0 at the main location (active
  // "Main" or "loc_main"; empty fields when none), all sorted by name,
  // variant and location, ignoring case.
  Result<std::vector<LowStockItem>> ListStockLevelsIncludingUnstocked(const Context& ctx, db::Querier& q) const;

  // --- The stock screen a page at a time (stock_pages.h) ---------------------
  // One page of the tracked items: walks their index on the name to the page.
  Result<TrackedItemsPage> ListTrackedItemsPage(const Context& ctx, db::Querier& q,
                                                const TrackedItemsQuery& page) const;
  // The rows ListStockLevelsIncludingUnstocked holds of the listed items, in
  // its order for them: by item as listed, then variant, then location,
  // ignoring case.
  Result<std::vector<LowStockItem>> StockLevelsOf(const Context& ctx, db::Querier& q,
                                                  std::span<const std::string> item_ids) const;
  // How many rows of ListStockLevelsIncludingUnstocked run out at their own
  // rate (rates keyed as DirectAndVariantDailySellRates answers them),
  // reading only the levels of what sells, a few hundred items at a time.
  Result<int64_t> RunningOutAmong(const Context& ctx, db::Querier& q, const SellRates& item_rates,
                                  const SellRates& variant_rates) const;

  // Net units a day of completed sales made in [start, end) (returns count
  // against), keeping only ids with a positive net; empty for an empty
  // window. Keyed by item, a variant line counting for its item:
  Result<SellRates> ItemDailySellRates(const Context& ctx, db::Querier& q, Time start, Time end) const;
  // keyed by item, counting only lines sold without a variant:
  Result<SellRates> ItemDirectDailySellRates(const Context& ctx, db::Querier& q, Time start, Time end) const;
  // keyed by variant:
  Result<SellRates> VariantDailySellRates(const Context& ctx, db::Querier& q, Time start, Time end) const;
  // ItemDirectDailySellRates and VariantDailySellRates read in one pass.
  Result<std::pair<SellRates, SellRates>> DirectAndVariantDailySellRates(const Context& ctx, db::Querier& q,
                                                                         Time start, Time end) const;
  // The stock levels running out at their own rate over the 28 days before
  // end; 0 without reading anything when the shop does not track stock.
  Result<int64_t> RunningOutCount(const Context& ctx, db::Querier& q, Time end, bool untracked) const;

  // --- Movements and balances ---------------------------------------------
  // A movement, its balance change and its audit row ("inventory", the
  // movement's type, {"quantity", "reason", "type"}) share one time and are
  // written together or not at all. A key names exactly one of an item and a
  // variant. Balances may go below zero; whether a shop lets them is the
  // caller's decision (CheckNegativeInventory, CheckSaleStock).

  // Answers the new movement's id. Without a transaction it runs in one of its
  // own, committed before it returns.
  Result<std::string> RecordStockMovement(const Context& ctx, db::Querier& q, const StockMovementInput& m) const;
  // The same inside a savepoint of the caller's transaction (required): a
  // failed movement leaves nothing of itself and the transaction usable.
  Result<std::string> RecordStockMovementSavepoint(const Context& ctx, db::Querier& q,
                                                   const StockMovementInput& m) const;
  // Moves a balance without a movement, making the row when there is none.
  Status UpsertInventory(const Context& ctx, db::Querier& q, const StockKey& key, double change,
                         std::string_view updated_at) const;
  // The balance; nothing when the key has no row.
  Result<std::optional<double>> CurrentQty(const Context& ctx, db::Querier& q, const StockKey& key) const;
  // The balance, 0 without a row; the key must name a location and one id.
  Result<double> AggregateInventory(const Context& ctx, db::Querier& q, const StockKey& key) const;
  // Refuses ("insufficient stock for item …") when more is needed than the
  // key holds; needing nothing always passes. Inside a transaction (required),
  // so the balance cannot change before the caller writes.
  Status CheckNegativeInventory(const Context& ctx, db::Querier& q, const StockKey& key, double needed) const;

  // --- A whole sale's stock, in a few statements ------------------------------
  // The sale engine calls, inside the sale's transaction: CurrentQtyBatch for
  // every line's key and CheckSaleStock (both while the shop forbids negative
  // stock), UntrackedByKey for their items and variants, and
  // RecordStockMovementsBatch for the tracked lines with the balances read
  // (none where they were not).

  // Keys listed twice are read once; keys without a row are absent.
  Result<StockQuantities> CurrentQtyBatch(const Context& ctx, db::Querier& q, std::span<const StockKey> keys) const;
  // The same for the keys whose balance is below zero only.
  Result<StockQuantities> BelowZeroBatch(const Context& ctx, db::Querier& q, std::span<const StockKey> keys) const;
  // true for an item (or a variant of an item) whose stock is not tracked;
  // unknown ids are absent, which callers read as tracked.
  Result<std::map<StockTrackKey, bool>> UntrackedByKey(const Context& ctx, db::Querier& q,
                                                       std::span<const StockTrackKey> keys) const;
  // The rows RecordStockMovement would write for each movement, except that
  // each key's balance changes once by the sum of its movements and all rows
  // share one time. known (the balances CurrentQtyBatch read in the same
  // transaction, may be null) sends keys without a row straight to the
  // insert. Answers the new ids in input order; never commits or rolls back.
  Result<std::vector<std::string>> RecordStockMovementsBatch(const Context& ctx, db::Querier& q,
                                                             std::span<const StockMovementInput> moves,
                                                             const StockQuantities* known) const;
  // The movements the lines of a sale caused, in the order they were
  // written (Reason and ActorID are the audit row's and are left empty).
  Result<std::vector<StockMovementInput>> SaleLineMovements(const Context& ctx, db::Querier& q,
                                                            std::string_view sale_id) const;
};

}  // namespace cv::stock
