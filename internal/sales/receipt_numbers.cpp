// Receipt numbers: the till's prefix and the next number of its series.
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/sales/number_series.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

// The prefix is read on every draw, so a changed setting moves the till to that prefix's series at
// once.
Result<std::string> SalesRepo::NextReceiptNo(const Context& ctx, db::Querier& q) const {
  std::string prefix = receiptPrefix(ctx, q);
  int64_t floor = restoreFloor(ctx, q, prefix);
  // The lambda offers the seed, the highest number among this prefix's receipts. A stored counter
  // wins over it: with 20 stored and 000000050 among the sales, the draw is 21.
  auto next = nextInSeries(ctx, q, kReceiptSeriesKind, prefix, floor,
                           [&]() -> Result<int64_t> { return maxReceiptSeq(ctx, q, prefix); });
  if (!next) return Fail(Wrap(next.error(), "next receipt no"));
  // Nine digits is a minimum width, not a limit: after 999999999 comes 1000000000, printed in
  // full.
  return fmt::format("{}{:09}", prefix, *next);
}

// Deletes only the row of this till's prefix. The next draw then finds no counter and seeds itself
// from the receipts.
Status SalesRepo::ReseedReceiptCounter(const Context& ctx, db::Querier& q) const {
  std::string prefix = receiptPrefix(ctx, q);
  if (auto r = q.Exec(ctx, "DELETE FROM number_series WHERE kind = ? AND series = ?", kReceiptSeriesKind, prefix); !r) {
    return Fail(Wrap(r.error(), "reseed receipt counter"));
  }
  return Ok();
}

Result<bool> SalesRepo::SetFirstReceiptPrefix(const Context& ctx, db::Querier& q, std::string_view prefix) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "set first receipt prefix"));
  // An empty stored prefix counts as none, hence the INSERT OR REPLACE further down.
  if (!receiptPrefix(ctx, *tx).empty()) return false;
  // Both tables are asked because a till whose sales were all archived has still sold.
  for (std::string_view table : {"sales", "sales_archive"}) {
    auto any = tx->QueryRow(ctx, fmt::format("SELECT EXISTS (SELECT 1 FROM {})", table)).Get<int64_t>();
    if (!any) return Fail(Wrap(any.error(), "set first receipt prefix"));
    if (*any) return false;
  }
  if (auto r = tx->Exec(ctx,
                        "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('sync.receipt_prefix', ?, ?)",
                        prefix, FormatRFC3339UTC(clock::Now()));
      !r) {
    return Fail(Wrap(r.error(), "set first receipt prefix"));
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return true;
}

}  // namespace cv::sales
