#pragma once
// Items bought together (table related_items): the pairs of items that
// shared at least two completed sales of the last 180 days, each direction
// scored support² / (sales with the one × sales with the other) and kept
// among its item's 12 best, and the suggestions they give for a basket.
//
// RelatedItemsRepo holds nothing. Rebuild reads the sales and the table
// without the write lock, then writes only the pairs that changed, a few
// hundred rows per transaction with the lock left free between them, so a
// rebuild over a long history never holds up a sign-in or a sale. Failures
// come back as "related_items.<operation>: ..."; nothing is logged here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::analytics {

struct Suggestion {
  std::string ItemID;
  std::string SKU;
  std::string Name;
  int64_t PriceMinor = 0;  // the base price
  std::string ImageURL;    // its picture or icon asset, possibly empty
  double Score = 0;        // the sum of the pair scores that brought it in
  bool operator==(const Suggestion&) const = default;
};

class RelatedItemsRepo {
 public:
  // What a rebuild does between two of its write transactions, told how long
  // the last one held the write lock; false stops the rebuild.
  using Pause = std::function<bool(std::chrono::nanoseconds held)>;
  // Recomputes every pair from the sales made up to 180 days before the
  // till's clock; answers the pairs the table then holds. A failure leaves
  // the transactions written before it (each a consistent set of rows) and
  // the old pairs of the rest. Without pause the lock stays free as long as
  // it was held (1 to 50 ms); on a querier already in a transaction every
  // write joins it and nothing pauses.
  Result<int64_t> Rebuild(const Context& ctx, db::Querier& q, const Pause& pause = {}) const;
  // At most limit active items with a SKU related to the basket's items and
  // not among them, by blended score, then name. Empty, without a query, for
  // no items or a limit of 0 or less.
  Result<std::vector<Suggestion>> SuggestForBasket(const Context& ctx, db::Querier& q,
                                                   std::span<const std::string> item_ids, int limit) const;
};

}  // namespace cv::analytics
