#pragma once
// The writers of a recorded sale and its rows, the receipt and order display
// numbers, and a stored sale's status and provenance.
//
// SalesRepo holds nothing: every operation runs on the querier it is given.
// The sale engine passes its own transaction to each writer, so a sale is
// written whole or not at all; on the pool each statement commits on its own.
// Failures come back wrapped with the operation ("insert sale: ..."), never
// logged here; conditions callers act on are the Err values below, found
// with cv::Is through any wrapping.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/sales/sale_rows.h"

namespace cv::sales {

struct PaymentFailure;

extern const Error ErrSaleNotFound;                   // "sale not found"
extern const Error ErrSaleStatusChangedConcurrently;  // "sale status changed concurrently"

class SalesRepo {
 public:
  // Refuses a missing required field ("insert sale: ReceiptNo is required")
  // before writing anything. The status is "completed".
  Status InsertSale(const Context& ctx, db::Querier& q, const InsertSaleParams& p) const;
  // The batch writers bind at most 800 values per statement (47 lines, 114
  // modifiers or discounts) and write an empty list as nothing.
  Status InsertSaleLinesBatch(const Context& ctx, db::Querier& q, std::span<const SaleLineRow> rows) const;
  Status InsertSaleLineModifiersBatch(const Context& ctx, db::Querier& q,
                                      std::span<const SaleLineModifierRow> rows) const;
  Status InsertSaleDiscountsBatch(const Context& ctx, db::Querier& q, std::span<const SaleDiscountRow> rows) const;
  // seq is the 0-based position in the list.
  Status InsertSaleCharges(const Context& ctx, db::Querier& q, std::string_view sale_id,
                           std::span<const SaleCharge> charges) const;
  Status InsertPayment(const Context& ctx, db::Querier& q, const InsertPaymentParams& p) const;
  Status InsertSaleLink(const Context& ctx, db::Querier& q, std::string_view link_id, std::string_view sale_id,
                        std::string_view original_sale_id, std::string_view reason) const;
  // outcome is "accepted" or "refused"; an empty id draws a new one.
  Status InsertAgeVerification(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view item_id,
                               std::string_view item_name, std::string_view outcome, std::string_view cashier_id,
                               std::string_view created_at, std::string_view id = {}) const;
  // Which of the items need an ID check. Empty ids are dropped; none left
  // asks nothing.
  Result<std::set<std::string>> AgeRestrictedItemIDs(const Context& ctx, db::Querier& q,
                                                     std::span<const std::string> item_ids) const;

  // --- Receipt numbers -------------------------------------------------------

  // The till's next receipt number: its prefix ("sync.receipt_prefix") and a
  // sequence of at least nine digits from the stored series, which continues
  // above the restore floor and, for a new series, above the highest number
  // already in sales and sales_archive. Draw it in the sale's transaction: a
  // rollback returns the number.
  Result<std::string> NextReceiptNo(const Context& ctx, db::Querier& q) const;
  // Forgets the stored series of the current prefix, so the next draw seeds
  // again from the numbers issued; for a receipt number that clashed.
  Status ReseedReceiptCounter(const Context& ctx, db::Querier& q) const;
  // The next order display number ("1", "2", …) of the till's "order"
  // series; like a receipt number, drawn in the sale's transaction.
  Result<std::string> NextDisplayNo(const Context& ctx, db::Querier& q) const;

  // --- Sale status and provenance ---------------------------------------------

  // ErrSaleNotFound for an unknown id.
  Result<std::string> SaleStatus(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Compare-and-set: changes the status only while it is still expected;
  // "voided" also stamps the void time and date. ErrSaleNotFound or
  // ErrSaleStatusChangedConcurrently otherwise.
  Status UpdateSaleStatus(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view expected,
                          std::string_view status) const;
  // One "sale"/"payment_failed" audit row; answers the sale id
  // used (drawn when the failure names none).
  Result<std::string> RecordPaymentFailure(const Context& ctx, db::Querier& q, const PaymentFailure& f) const;
  Result<bool> SaleExists(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Stamps a sale replayed from another till with that till and the time it
  // was made there; a sale that already carries both is left untouched.
  Status SetSaleProvenance(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view till_id,
                           std::string_view created_at) const;
};

}  // namespace cv::sales
