/*
 * Finds the till behind a receipt number with a single query on mirror_sales, taking the row
 * received last when several share the number.
 */
#include "internal/salesmirror/copied_sale.h"

#include "internal/db/db.h"

namespace cv::salesmirror {

Result<std::optional<CopiedSaleOrigin>> CopiedSaleOriginOf(const Context& ctx, db::Querier& q,
                                                           std::string_view receipt_no) {
  CopiedSaleOrigin out;
  auto st = q.QueryRow(ctx,
                       "SELECT origin_till_id, origin_till_name FROM mirror_sales WHERE receipt_no = ? "
                       "ORDER BY received_at DESC LIMIT 1",
                       receipt_no)
                .Scan(out.TillID, out.TillName);
  // Tested first because a number without a row is an ordinary answer, an empty optional, and not
  // an error.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<CopiedSaleOrigin>();
  if (!st) return Fail(Wrap(st.error(), "copied sale origin"));
  return std::optional<CopiedSaleOrigin>(std::move(out));
}

}  // namespace cv::salesmirror
