#pragma once
// What earlier returns already took back of a sale, and the links between a
// return and the sale it refunds.
//
// A return counts against its original only while it is a completed sale of
// type "return" linked to it through sale_links; voided or open returns give
// nothing back to the refundable amounts (ReturnReceiptsFor alone lists every
// linked sale). RefundsRepo holds nothing and only reads; each operation is
// one statement on the querier it is given. A sale without returns gives
// empty maps and zero totals, never an error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::sales {

// The key that matches a return line to the lines of the sale it refunds:
// "item|variant|unit price", then "|order type" when there is one. Missing
// ids are empty parts, so lines of one item at one price in one order type
// share a key whatever their line numbers.
std::string RefundLineKey(std::string_view item_id, std::string_view variant_id, int64_t unit_price,
                          std::string_view order_type);

// What the counting returns of a sale paid back in all, and how much of the
// sale's own discount they gave back with it.
struct ReturnedTotals {
  int64_t SaleDiscount = 0;
  int64_t Total = 0;
  bool operator==(const ReturnedTotals&) const = default;
};

class RefundsRepo {
 public:
  // Refund line key -> quantity / line discount on the counting returns.
  Result<std::map<std::string, double>> ReturnedQuantities(const Context& ctx, db::Querier& q,
                                                           std::string_view original_sale_id) const;
  Result<std::map<std::string, int64_t>> ReturnedLineDiscounts(const Context& ctx, db::Querier& q,
                                                               std::string_view original_sale_id) const;
  // Original line id -> quantity / line discount, over the return lines that
  // name the line they refund; the others count only in the keyed maps.
  Result<std::map<std::string, double>> ReturnedQuantitiesByOriginalLine(const Context& ctx, db::Querier& q,
                                                                         std::string_view original_sale_id) const;
  Result<std::map<std::string, int64_t>> ReturnedLineDiscountsByOriginalLine(
      const Context& ctx, db::Querier& q, std::string_view original_sale_id) const;
  // The service charge the counting returns took back.
  Result<int64_t> RefundedServiceChargeTotal(const Context& ctx, db::Querier& q,
                                             std::string_view original_sale_id) const;
  Result<ReturnedTotals> ReturnedSaleTotals(const Context& ctx, db::Querier& q,
                                            std::string_view original_sale_id) const;
  // The ids of the sale's counting returns, in the order they were made,
  // each with the place of the refund hold of its id in the order of the
  // holds (none: the return was stored without a hold).
  struct CountingReturn {
    std::string ID;
    std::optional<int64_t> HoldSeq;
  };
  Result<std::vector<CountingReturn>> CountingReturnsInOrder(const Context& ctx, db::Querier& q,
                                                             std::string_view original_sale_id) const;
  // Charge key -> amount the counting returns took back.
  Result<std::map<std::string, int64_t>> RefundedChargeTotalsByKey(const Context& ctx, db::Querier& q,
                                                                   std::string_view original_sale_id) const;
  // The sale a return refunds; "" (no error) for a sale without a link.
  Result<std::string> OriginalSaleIDFor(const Context& ctx, db::Querier& q, std::string_view return_sale_id) const;
  // The receipt number of the sale a return refunds; nothing for a sale
  // without a link (or whose original is gone).
  Result<std::optional<std::string>> OriginalReceiptFor(const Context& ctx, db::Querier& q,
                                                        std::string_view return_sale_id) const;
  // The receipt numbers of every sale linked to the original, whatever its
  // type or status, oldest first.
  Result<std::vector<std::string>> ReturnReceiptsFor(const Context& ctx, db::Querier& q,
                                                     std::string_view original_sale_id) const;
  Result<bool> ReceiptExists(const Context& ctx, db::Querier& q, std::string_view receipt_no) const;
};

}  // namespace cv::sales
