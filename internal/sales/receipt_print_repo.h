#pragma once
// What printing a customer receipt reads and leaves on a stored sale: which
// payment methods are cash (they open the drawer), and the stamp of a receipt
// that failed to print, which the order lists show until a later print
// succeeds.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::sales {

class ReceiptPrintRepo {
 public:
  // The ids of the payment methods of type "cash", whatever their names.
  Result<std::set<std::string, std::less<>>> CashMethodIDs(const Context& ctx, db::Querier& q) const;
  // Stamps the sale of receipt_no with failed_at, or clears the stamp when
  // failed_at is empty. A receipt number without a sale changes nothing.
  Status SetReceiptPrintFailed(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                               std::string_view failed_at) const;
};

}  // namespace cv::sales
