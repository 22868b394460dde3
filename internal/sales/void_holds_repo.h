#pragma once
// Void holds (table void_holds): a void of a sale another till is about to
// make, recorded on the main till before the sale is voided there; on a till
// that follows a main till, its own void being asked for there (till ""). While a
// sale's void is held, none of it is refunded here or held for a refund of
// any till. VoidHoldsRepo holds nothing: every operation runs on the querier
// it is given.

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
  bool operator==(const VoidHold&) const = default;
};

class VoidHoldsRepo {
 public:
  // Records till_id's hold of the sale's void; true when the sale's void is
  // now held for that till (asked again, it stays as it is), false when
  // another till holds it.
  Result<bool> Put(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view till_id,
                   std::string_view at) const;
  // The till holding the sale's void; none when nobody does.
  Result<std::optional<std::string>> HolderOf(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Gives up till_id's hold of the sale's void; true when there was one. A
  // hold of another till stays.
  Result<bool> Release(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view till_id) const;
  // Every void hold, oldest first.
  Result<std::vector<VoidHold>> List(const Context& ctx, db::Querier& q) const;
  // The void reached these books: its hold, whoever asked for it, is done.
  Status Done(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
};

}  // namespace cv::sales
