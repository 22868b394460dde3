// Receipt numbers: the till's prefix and the next number of its series.
#include "internal/data/number_series.h"
#include "internal/data/pos_repo.h"
#include "internal/db/db.h"

namespace cv::data {

// Prefix, floor and highest used number are all read through q, so with a tx they see that
// transaction's own writes.
Result<std::string> POSRepo::NextReceiptNo(const Context& ctx, db::Tx* tx) const {
  db::Querier& q = on(tx);
  std::string prefix = receiptPrefix(ctx, q);
  int64_t floor = restoreFloor(ctx, q, prefix);
  auto next = nextInSeries(ctx, q, kReceiptSeriesKind, prefix, floor,
                           [&]() -> Result<int64_t> { return maxReceiptSeq(ctx, q, prefix); });
  if (!next) return Fail(Wrap(next.error(), "next receipt no"));
  // Pads to at least nine digits: prefix "A-" and 42 give "A-000000042". A longer number is not
  // cut.
  return fmt::format("{}{:09}", prefix, *next);
}

// Removes only the current prefix's counter row; having no such row still counts as success.
Status POSRepo::ReseedReceiptCounter(const Context& ctx) const {
  std::string prefix = receiptPrefix(ctx, *db_);
  if (auto r = db_->Exec(ctx, "DELETE FROM number_series WHERE kind = ? AND series = ?", kReceiptSeriesKind, prefix);
      !r) {
    return Fail(Wrap(r.error(), "reseed receipt counter"));
  }
  return Ok();
}

}  // namespace cv::data

namespace cv::data {

// Uses one series with an empty prefix and a floor of 0, and returns the number unpadded, such as
// "42".
Result<std::string> POSRepo::NextDisplayNo(const Context& ctx, db::Tx* tx) const {
  auto next = nextInSeries(ctx, on(tx), kOrderSeriesKind, "", 0, []() -> Result<int64_t> { return 0; });
  if (!next) return Fail(Wrap(next.error(), "next display no"));
  return std::to_string(*next);
}

}  // namespace cv::data
