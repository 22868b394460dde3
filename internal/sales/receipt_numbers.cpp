// Receipt numbers: the till's prefix and the next number of its series.
#include "internal/db/db.h"
#include "internal/sales/number_series.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

Result<std::string> SalesRepo::NextReceiptNo(const Context& ctx, db::Querier& q) const {
  std::string prefix = receiptPrefix(ctx, q);
  int64_t floor = restoreFloor(ctx, q, prefix);
  auto next = nextInSeries(ctx, q, kReceiptSeriesKind, prefix, floor,
                           [&]() -> Result<int64_t> { return maxReceiptSeq(ctx, q, prefix); });
  if (!next) return Fail(Wrap(next.error(), "next receipt no"));
  return fmt::format("{}{:09}", prefix, *next);
}

Status SalesRepo::ReseedReceiptCounter(const Context& ctx, db::Querier& q) const {
  std::string prefix = receiptPrefix(ctx, q);
  if (auto r = q.Exec(ctx, "DELETE FROM number_series WHERE kind = ? AND series = ?", kReceiptSeriesKind, prefix); !r) {
    return Fail(Wrap(r.error(), "reseed receipt counter"));
  }
  return Ok();
}

}  // namespace cv::sales

namespace cv::sales {

Result<std::string> SalesRepo::NextDisplayNo(const Context& ctx, db::Querier& q) const {
  auto next = nextInSeries(ctx, q, kOrderSeriesKind, "", 0, []() -> Result<int64_t> { return 0; });
  if (!next) return Fail(Wrap(next.error(), "next display no"));
  return std::to_string(*next);
}

}  // namespace cv::sales
