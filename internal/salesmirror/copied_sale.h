#pragma once
// Whether a receipt number belongs to a sale this till holds only in its copy
// of the other tills' sales, and which till made it: an additional till's
// screens say where such a sale is refunded instead of not finding it.
// Reads only; runs on the querier it is given.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::salesmirror {

struct CopiedSaleOrigin {
  std::string TillID;
  std::string TillName;  // as the copy names it; may be empty
};

// The till that made the copied sale of that receipt number; nothing when the
// copy holds no sale of that number.
Result<std::optional<CopiedSaleOrigin>> CopiedSaleOriginOf(const Context& ctx, db::Querier& q,
                                                           std::string_view receipt_no);

}  // namespace cv::salesmirror
