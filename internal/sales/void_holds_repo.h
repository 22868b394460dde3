#pragma once
// Void holds (table void_holds): a void of a sale another till is about to
// make, recorded on the main till before the sale is voided there; on a till
// that follows a main till, its own void being asked for there (till ""). While a
// sale's void is held, none of it is refunded here or held for a refund of
// any till. VoidHoldsRepo holds nothing: every operation runs on the querier
// it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::sales {

struct VoidHold {
  std::string SaleID;
  std::string TillID;  // "" for a void this till is making itself
  std::string CreatedAt;
  int64_t Ask = 0;  // the number of the request that holds it; 0: none
  bool operator==(const VoidHold&) const = default;
};

class VoidHoldsRepo {
 public:
  // Records till_id's hold of the sale's void; true when the sale's void is
  // now held for that till (asked again, it stays, under the newer number),
  // false when another till holds it.
  Result<bool> Put(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view till_id,
                   std::string_view at, int64_t ask = 0) const;
  // The sale's void hold; none when nobody holds it.
  Result<std::optional<VoidHold>> Get(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // The till holding the sale's void; none when nobody does.
  Result<std::optional<std::string>> HolderOf(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Gives up till_id's hold of the sale's void asked for at ask or before
  // (any, with ask 0); true when there was one. A hold of another till, or
  // one a newer request holds, stays.
  Result<bool> Release(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view till_id,
                       int64_t ask = 0) const;
  // Every void hold, oldest first.
  Result<std::vector<VoidHold>> List(const Context& ctx, db::Querier& q) const;
  // The void reached these books: its hold, whoever asked for it, is done.
  Status Done(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
};

}  // namespace cv::sales
