#pragma once
// On the main till, a till is known by its id and by the former ids it
// proved when it joined again (table till_former_ids): the sales and holds
// these books hold under any of them are that till's. A former id that is a
// till on the roster now counts for nothing: that till's sales are its own
// (an older build recorded whatever a join named).

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::sales {

// Whether other is till_id or one of its former ids.
Result<bool> SameTill(const Context& ctx, db::Querier& q, std::string_view till_id, std::string_view other);

// The SQL condition that column names the till bound as parameter ?param,
// or one of its former ids.
inline std::string OfTillSQL(std::string_view column, int param) {
  return fmt::format("({0} = ?{1} OR {0} IN (SELECT f.former_id FROM till_former_ids f WHERE f.till_id = ?{1} AND NOT "
                     "EXISTS (SELECT 1 FROM tills t WHERE t.id = f.former_id)))",
                     column, param);
}

}  // namespace cv::sales
