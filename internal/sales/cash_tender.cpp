/*
 * Collects the ids of the payment methods stored with type 'cash' into a set; a failed query, scan
 * or row walk returns an error, never a partly filled set.
 */
#include "internal/sales/sales_internal.h"

namespace cv::sales {

Result<std::set<std::string>> cashMethodIDs(const Context& ctx, db::Querier& q) {
  auto rows = q.Query(ctx, "SELECT id FROM payment_methods WHERE type = 'cash'");
  if (!rows) return Fail(Wrap(rows.error(), "list cash payment methods"));
  std::set<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "scan cash payment method"));
    out.insert(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::sales
