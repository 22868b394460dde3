#pragma once
// Refund holds (table refund_holds): what a refund takes back of a sale,
// recorded on the main till before any money goes out, and the releases a
// till that follows a main till still owes it (table refund_hold_releases).
// A hold is pending until the return it names is stored in these books; it
// then counts as that return, and its sequence number stays as the order in
// which the sale's parts were made. RefundHoldsRepo holds nothing: every
// operation runs on the querier it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sale_rows.h"

namespace cv::sales {

struct RefundHold {
  int64_t Seq = 0;             // set by the store
  std::string ID;              // the sale id of the return it becomes
  std::string OriginalSaleID;
  std::string TillID;          // "" for this till's own refunds
  std::string Method;
  int64_t Total = 0;           // what the return pays back
  int64_t Discount = 0;        // its share of the sale's discount
  int64_t ServiceCharge = 0;   // the charges it gives back
  std::vector<SaleDetailLine> Lines;  // ItemID, VariantID, UnitPrice, Qty, LineDiscount, OrderType, TaxRateBP
  std::vector<TaxBand> Bands;
  std::string CreatedAt;
  bool operator==(const RefundHold&) const = default;
};

// The hold as the return it stands for: its lines, bands, total and one
// payment of its total by its method.
SaleDetail HeldReturn(const RefundHold& h);

class RefundHoldsRepo {
 public:
  // Records the hold; the same id again takes the new figures and keeps its
  // place in the order. False when the id is another till's hold, which
  // stays as it is.
  Result<bool> Put(const Context& ctx, db::Querier& q, const RefundHold& h) const;
  // The pending holds of the sale, in the order they were taken.
  Result<std::vector<RefundHold>> PendingOf(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Every pending hold of every sale and till, in the order they were taken.
  Result<std::vector<RefundHold>> Pending(const Context& ctx, db::Querier& q) const;
  // Every hold till_id took of the sale, pending or done, in that order.
  Result<std::vector<RefundHold>> TakenBy(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                          std::string_view till_id) const;
  // Every hold of these sales, pending or done, by sale and in the order taken.
  Result<std::vector<RefundHold>> OfSales(const Context& ctx, db::Querier& q,
                                          const std::vector<std::string>& sale_ids) const;
  // The hold's place in the order; none when there is no hold of that id.
  Result<std::optional<int64_t>> SeqOf(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Removes till_id's hold while it is pending; true when one was removed.
  // A hold whose return is stored stays (the return stands), and so does
  // another till's.
  Result<bool> Release(const Context& ctx, db::Querier& q, std::string_view id, std::string_view till_id) const;

  // A release the main till has not confirmed, to be sent again.
  Status OweRelease(const Context& ctx, db::Querier& q, std::string_view id, std::string_view at) const;
  Status Released(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<std::vector<std::string>> OwedReleases(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::sales
