/*
 * Answers for two ids at hand what OfTillSQL asks inside a statement; both must keep the same
 * exclusion of former ids on the roster.
 */
#include "internal/sales/till_lineage.h"

namespace cv::sales {

Result<bool> SameTill(const Context& ctx, db::Querier& q, std::string_view till_id, std::string_view other) {
  // Equal ids need no query, even two empty ones.
  if (other == till_id) return true;
  auto n = q.QueryRow(ctx,
                      "SELECT COUNT(*) FROM till_former_ids f WHERE f.till_id = ? AND f.former_id = ? AND NOT EXISTS "
                      "(SELECT 1 FROM tills t WHERE t.id = f.former_id)",
                      till_id, other)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "same till"));
  return *n > 0;
}

}  // namespace cv::sales
