/*
 * Reads the ids of the cash payment methods and writes or clears the print-failure stamp of a
 * sale; every database error goes back to the caller with the name of the step.
 */
#include "internal/sales/receipt_print_repo.h"

#include "internal/db/errors.h"

namespace cv::sales {

Result<std::set<std::string, std::less<>>> ReceiptPrintRepo::CashMethodIDs(const Context& ctx,
                                                                           db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT id FROM payment_methods WHERE type = 'cash'");
  if (!rows) return Fail(Wrap(rows.error(), "cash payment methods"));
  // std::less<> lets callers look up a string_view without building a string.
  std::set<std::string, std::less<>> ids;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "cash payment methods"));
    ids.insert(std::move(id));
  }
  // Next() also stops on an error, so without this check a partial set would look complete.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "cash payment methods"));
  return ids;
}

Status ReceiptPrintRepo::SetReceiptPrintFailed(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                                               std::string_view failed_at) const {
  // Left without a value when failed_at is empty, which keeps "no stamp" apart from a stamp of
  // empty text.
  std::optional<std::string_view> stamp;
  if (!failed_at.empty()) stamp = failed_at;
  auto r = q.Exec(ctx, "UPDATE sales SET receipt_print_failed_at = ? WHERE receipt_no = ?", stamp, receipt_no);
  if (!r) return Fail(Wrap(r.error(), "set receipt print failed"));
  return Ok();
}

}  // namespace cv::sales
