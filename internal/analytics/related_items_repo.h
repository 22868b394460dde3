#pragma once
// Items bought together (table related_items): the pairs of items that
// shared at least two completed sales of the last 180 days, each direction
// scored support² / (sales with the one × sales with the other) and kept
// among its item's 12 best, and the suggestions they give for a basket.
//
// RelatedItemsRepo holds nothing. Rebuild replaces the table in one
// transaction, so a reader sees the old pairs or the new ones, never a mix.
// Failures come back as "related_items.<operation>: ..."; nothing is logged
// here.

#include <cstdint>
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
  // Recomputes every pair from the sales made up to 180 days before the
  // till's clock; answers the rows written. A failure leaves the old pairs.
  Result<int64_t> Rebuild(const Context& ctx, db::Querier& q) const;
  // At most limit active items with a SKU related to the basket's items and
  // not among them, by blended score, then name. Empty, without a query, for
  // no items or a limit of 0 or less.
  Result<std::vector<Suggestion>> SuggestForBasket(const Context& ctx, db::Querier& q,
                                                   std::span<const std::string> item_ids, int limit) const;
};

}  // namespace cv::analytics
