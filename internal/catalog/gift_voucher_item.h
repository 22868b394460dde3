#pragma once
// The gift-voucher item the first-run setup seeds so that a new shop can sell
// vouchers at once, and what may later happen to it: a rename when the
// shop's language brings its own word, and its retirement once the shop's
// catalogue brings a gift-voucher item of its own. Only the untouched seeded
// item is ever renamed or removed; an item the shop edited, or that anything
// refers to, is left alone and forgotten.
//
// Two settings remember it: "catalog.seeded_gift_voucher_item_id" and
// "catalog.seeded_gift_voucher_item_name". Holds nothing; every write runs in
// one transaction (on the pool, its own), so no half-seeded item or stale
// name setting survives a failure.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/item_delete.h"

namespace cv::db {
class Querier;
}

namespace cv::catalog {

inline constexpr std::string_view kSeededGiftVoucherItemIDKey = "catalog.seeded_gift_voucher_item_id";
inline constexpr std::string_view kSeededGiftVoucherItemNameKey = "catalog.seeded_gift_voucher_item_name";

struct SeededGiftVoucherRetireResult {
  bool Removed = false;  // deleted by this call
  std::string ID;        // set only when Removed
  std::string Name;      // set only when Removed
  std::optional<ItemInUseError> InUse;  // the refusal that kept the item
};

struct SeededGiftVoucherID {
  std::string ID;
  bool Found = false;
};

class GiftVoucherItemRepo {
 public:
  // Creates the item (price 0, untracked, no category or tax code) unless any
  // gift-voucher item exists; answers whether it did.
  Result<bool> SeedDefaultGiftVoucherItem(const Context& ctx, db::Querier& q, std::string_view name) const;
  Result<SeededGiftVoucherID> SeededGiftVoucherItemID(const Context& ctx, db::Querier& q) const;
  // Renames the seeded item from old_name while it still bears it and is the
  // only gift-voucher item; answers whether it did.
  Result<bool> RenameSeededGiftVoucherItem(const Context& ctx, db::Querier& q, std::string_view old_name,
                                           std::string_view new_name) const;
  // The first active gift-voucher item in row order.
  Result<SeededGiftVoucherID> ActiveGiftVoucherItemID(const Context& ctx, db::Querier& q) const;
  // Deletes the untouched, unused seeded item once another active
  // gift-voucher item exists.
  Result<SeededGiftVoucherRetireResult> RetireSeededGiftVoucherItem(const Context& ctx, db::Querier& q) const;
  Status ForgetSeededGiftVoucherItem(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::catalog
