#include "internal/sales/order_tracking_repo.h"

namespace cv::sales {

Result<bool> OrderTrackingRepo::AdoptOrderTrackingToken(const Context& ctx, db::Querier& q,
                                                        std::string_view receipt_no, std::string_view token) const {
  if (receipt_no.empty() || token.empty()) return false;
  auto r = q.Exec(ctx, "UPDATE sales SET tracking_token = ? WHERE receipt_no = ? AND tracking_token IS NULL", token,
                  receipt_no);
  if (!r) return Fail(Wrap(r.error(), "adopt order tracking token"));
  return r->rows_affected > 0;
}

}  // namespace cv::sales
