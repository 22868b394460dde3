#pragma once
// Deleting an item outright. Catalogue records are retired while history
// refers to them; an item nothing in the books refers to may go for good.
// Anything that still refers to it refuses the deletion with an
// ItemInUseError naming the first reason, so the caller can retire it instead.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::catalog {

// The detail of a refused deletion (cv::As). Reason is one of "sold",
// "stock_history", "archived_shrinkage", "archived_age_check",
// "quick_button", "open_basket", "open_vouchers"; Sales is set for "sold".
struct ItemInUseError {
  std::string Reason;
  int64_t Sales = 0;
  // The staff-facing message of the reason ("sold 3 times — deactivate it instead").
  std::string Message() const;
};
Error NewItemInUseError(std::string reason, int64_t sales = 0);

struct ItemDeleteResult {
  // As loaded at the start; empty when the item was not found.
  std::string Name;
  // No item had the id: nothing was done.
  bool AlreadyDeleted = false;
  // Live shrinkage events and ID checks detached from the item (kept, with
  // their own name snapshot).
  int64_t Voids = 0;
  int64_t Comps = 0;
  int64_t Wastes = 0;
  int64_t IDChecks = 0;

  // "item deleted with 1 void, 2 ID checks"; empty when nothing was detached.
  std::string DetachedNote() const;
  // The counts above 0 ("voids", "comps", "wastes", "id_checks") and the note
  // ("note"); nothing when nothing was detached.
  void AddDetachedToAudit(nlohmann::json& details) const;
  bool operator==(const ItemDeleteResult&) const = default;
};

// Whether the item, or one of the listed variants of it, sits in a live
// basket of this process. The sale engine installs it; without one no item
// is in a basket.
using LiveBasketGuard =
    std::function<Result<bool>(const Context& ctx, std::string_view item_id, std::span<const std::string> variant_ids)>;
// Replaces the process's guard (an empty function removes it).
void SetLiveBasketGuard(LiveBasketGuard guard);
// Asks the guard about the item and every variant of it.
Result<bool> ItemInLiveBasket(const Context& ctx, db::Querier& q, std::string_view item_id);

class ItemDeleteRepo {
 public:
  // A check of the caller's, run inside the deleting transaction after the
  // item is loaded; its error ends the deletion as it is.
  using Hook = std::function<Status(db::Querier& tx)>;

  // On the pool: one transaction, rolled back on a refusal, a failure or
  // AlreadyDeleted. Inside the caller's transaction: the writes sit in a
  // savepoint that a failure undoes. A blank id is refused with "missing id".
  Result<ItemDeleteResult> DeleteUnusedItem(const Context& ctx, db::Querier& q, std::string_view id,
                                            const Hook& hook = {}) const;
  // Every item sold on itself or through a variant, in live or archived lines.
  Result<std::set<std::string>> EverSoldItemIDs(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::catalog
