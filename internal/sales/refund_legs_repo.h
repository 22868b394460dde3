#pragma once
// What each return sent back to each payment leg of the sale it refunds
// (table refund_leg_refunds), and what was refunded by leg and by method.
// RefundLegsRepo holds nothing: every operation runs on the querier it is
// given.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/sales/sale_rows.h"

namespace cv::sales {

// A refund leg would send back more than its payment took in.
extern const Error ErrRefundExceedsLeg;  // "refund exceeds what is left on the payment leg"

class RefundLegsRepo {
 public:
  // Records what a return sent back to each leg of the refunded sale; entries
  // without a payment id or a positive amount are skipped. Each leg must be a
  // payment of the refunded sale, and all its recorded refunds together may
  // not exceed what it took in (amount less change): ErrRefundExceedsLeg.
  // Pass the return sale's transaction so the legs commit with it; without
  // one the rows are written in a transaction of their own.
  Status InsertRefundLegRefunds(const Context& ctx, db::Querier& q, std::string_view original_sale_id,
                                std::string_view return_sale_id, std::span<const RefundLegRefund> legs) const;
  // Payment id -> amount refunded to it; legs never refunded are absent.
  Result<std::map<std::string, int64_t>> RefundedByLeg(const Context& ctx, db::Querier& q,
                                                       std::string_view sale_id) const;
  // What completed returns of the sale paid back through the method, per-leg
  // rows or not.
  Result<int64_t> RefundedByMethod(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                   std::string_view method_id) const;
};

}  // namespace cv::sales
