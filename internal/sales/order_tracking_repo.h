#pragma once
// The order-tracking token a parked or self-ordered basket carried, handed to
// the sale that completed it so the customer's tracking link keeps working.
// OrderTrackingRepo holds nothing; one statement on the querier it is given.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::sales {

class OrderTrackingRepo {
 public:
  // Stores the token on the sale with that receipt number when the sale has
  // none; true when a row changed. An empty receipt number or token changes
  // nothing. A token another sale holds fails ("adopt order tracking token: ...").
  Result<bool> AdoptOrderTrackingToken(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                                       std::string_view token) const;
};

}  // namespace cv::sales
