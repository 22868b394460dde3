#pragma once
// Sales read whole from this till's copy of the shop's sales: the returns of
// a sale that other tills made (or this till, after the backup its books
// were restored from), which a till that follows a main till must count
// beside its own returns before it gives anything back again, and one sale
// by its receipt number. Reads only; runs on the querier it is given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::db {
class Querier;
}

namespace cv::salesmirror {

// The completed returns linked to sale_id in the copy that are not in this
// till's own books, oldest first: their lines, payments, charges, bands and
// totals.
Result<std::vector<sales::SaleDetail>> CopiedReturnsOf(const Context& ctx, db::Querier& q, std::string_view sale_id);

// The copied sale of that receipt number, whole, with the till that made it
// and, for a return, the receipt number of the sale it refunds (as the books
// or the copy hold it; "" when neither does).
struct CopiedSale {
  sales::SaleDetail Sale;
  std::string OriginTillID;
  std::string OriginalReceipt;
};
Result<std::optional<CopiedSale>> CopiedSaleOf(const Context& ctx, db::Querier& q, std::string_view receipt_no);

}  // namespace cv::salesmirror
