#pragma once
// The returns of a sale that other tills made, as this till's copy of the
// shop's sales holds them: what a till that follows a main till must count
// beside its own returns before it gives anything back again. Reads only;
// runs on the querier it is given.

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

}  // namespace cv::salesmirror
