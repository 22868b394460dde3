#pragma once
// The basket's items that the catalogue marks as age-restricted: read from
// the books at the moment of asking, so a flag set after a line was added
// still needs its ID check.

#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::pos {

class Service;

// The item ids of the basket's lines that need an ID check; the basket's
// lines of those items are flagged. A failed read flags nothing.
Result<std::set<std::string>> MarkAgeRestrictedFromDB(const Context& ctx, db::Querier& q, Service& basket);

}  // namespace cv::pos
