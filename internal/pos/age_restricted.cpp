/*
 * Reads the basket's item ids, asks the sales repo which are restricted, then flags those lines;
 * repeated and empty ids go into the query as they stand.
 */
#include "internal/pos/age_restricted.h"

#include <vector>

#include "internal/db/db.h"
#include "internal/pos/service.h"
#include "internal/sales/sales_repo.h"

namespace cv::pos {

Result<std::set<std::string>> MarkAgeRestrictedFromDB(const Context& ctx, db::Querier& q, Service& basket) {
  std::vector<std::string> ids;
  for (const auto& l : basket.Lines()) ids.push_back(l.ItemID);
  auto restricted = sales::SalesRepo().AgeRestrictedItemIDs(ctx, q, ids);
  if (!restricted) return Fail(restricted.error());
  if (!restricted->empty()) basket.MarkAgeRestricted(*restricted);
  return restricted;
}

}  // namespace cv::pos
