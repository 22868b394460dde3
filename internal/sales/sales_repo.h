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

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/sales/sale_rows.h"

namespace cv::sales {

struct PaymentFailure;

extern const Error ErrSaleNotFound;                   // "sale not found"
extern const Error ErrSaleStatusChangedConcurrently;  // "sale status changed concurrently"

struct DisplayNoDraw {
  std::string Number;
  // Every number of the block was held; Number is the one held longest.
  bool ReusedHeld = false;
  int BlockSize = 0;
};

// The till that made a sale (SalesRepo::MadeBy).
struct SaleMaker {
  std::string TillID;    // "" for this till
  std::string TillName;  // "" when nothing here names it
  bool operator==(const SaleMaker&) const = default;
};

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
  // One row each, for a writer that has a single line or discount at hand;
  // the rows come out as the batch forms write them. A single line takes the
  // table's default order type and refunds no line.
  Status InsertSaleLine(const Context& ctx, db::Querier& q, const SaleLineRow& line) const;
  Status InsertSaleDiscount(const Context& ctx, db::Querier& q, const SaleDiscountRow& discount) const;
  // The options chosen on one line, each with a new id, through one statement
  // prepared on the transaction; the first failing option ends it.
  Status InsertSaleLineModifiers(const Context& ctx, db::Tx& tx, std::string_view sale_line_id,
                                 std::span<const SelectedModifier> modifiers) const;
  // seq is the 0-based position in the list.
  Status InsertSaleCharges(const Context& ctx, db::Querier& q, std::string_view sale_id,
                           std::span<const SaleCharge> charges) const;
  // The sale's bands as it was priced, one statement for all of them.
  Status InsertSaleTaxBands(const Context& ctx, db::Querier& q, std::string_view sale_id,
                            std::span<const TaxBand> bands) const;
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
  // Sets the till's first receipt prefix, untrimmed, in one transaction of
  // its own; false, changing nothing, on a till that has a prefix or any live
  // or archived sale.
  Result<bool> SetFirstReceiptPrefix(const Context& ctx, db::Querier& q, std::string_view prefix) const;

  // --- Order display numbers -------------------------------------------------

  // The next order number the staff call out ("1", "206", …), drawn in the
  // sale's transaction from the till's block (1-99 on a main till, 100-199 on
  // till 2, …). It restarts at the block's first number after each
  // end-of-day close unless "sale.display_no_scheme" is "lifetime_no_reset",
  // and skips numbers still on open orders. A till whose prefix is no known
  // lane numbers "<prefix>N" after the highest such number since the close.
  Result<std::string> NextDisplayNo(const Context& ctx, db::Querier& q) const;
  // The same, telling also when every number of the block was on an open
  // order and the oldest one was reused (the caller warns once a run).
  Result<DisplayNoDraw> DrawDisplayNo(const Context& ctx, db::Querier& q) const;
  // The sale's display number, trimmed; "" for no such sale, none, or a
  // failed read.
  std::string DisplayNoByReceipt(const Context& ctx, db::Querier& q, std::string_view receipt_no) const;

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
  // Whether these books hold the sale as till_id's ("" for this till's own):
  // recorded as that till's, or as one of the ids it had in the shop before
  // it joined again (table till_former_ids). None when they do not hold it.
  Result<std::optional<bool>> SaleOfTill(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                         std::string_view till_id) const;
  // The till that made a sale these books hold: "" for this till, else its
  // id and its name on the roster, under that id or as one the till had
  // before it joined again, else as it left the roster, else as this till's
  // copy of the shop's sales names it (the main till a promoted till
  // replaced is on no roster here); "" when none has one. None when these
  // books do not hold the sale.
  Result<std::optional<SaleMaker>> MadeBy(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // How many sales were made here and kept: completed or voided ones.
  Result<int64_t> CountCompletedSales(const Context& ctx, db::Querier& q) const;
  // Stamps a sale replayed from another till with that till and the time it
  // was made there; a sale that already carries both is left untouched.
  Status SetSaleProvenance(const Context& ctx, db::Querier& q, std::string_view sale_id, std::string_view till_id,
                           std::string_view created_at) const;

  // --- Journal and look-ups ----------------------------------------------------

  // The newest sales first (by created_at), of one till (an empty id is this
  // till's own sales) or of all tills, optionally of one local day
  // (YYYY-MM-DD) and one search: a receipt or display number equal to it, or
  // a receipt number ending with it (letter case ignored for the ending
  // only). A limit below 1 reads 5.
  Result<SaleJournalPage> ListSalesJournal(const Context& ctx, db::Querier& q, std::string_view till_id,
                                           bool all_tills, std::string_view local_day, std::string_view search,
                                           int limit) const;
  // The newest sales of every till.
  Result<std::vector<SaleJournalEntry>> ListRecentSales(const Context& ctx, db::Querier& q, int limit) const;
  // This till's own completed sales strictly after the cursor in (created_at,
  // id) order, oldest first: their receipt numbers, at most limit (negative:
  // all). An empty cursor starts from the first sale.
  Result<std::vector<std::string>> LocalSalesSince(const Context& ctx, db::Querier& q, std::string_view cursor_time,
                                                   std::string_view cursor_id, int limit) const;
  Result<int64_t> CountLocalSalesSince(const Context& ctx, db::Querier& q, std::string_view cursor_time,
                                       std::string_view cursor_id) const;
  // Whether any till's sale was finished here: completed or voided.
  Result<bool> HasCompletedSales(const Context& ctx, db::Querier& q) const;
  // The newest own sale of any status; nothing when there is none.
  Result<std::optional<std::string>> LatestLocalSaleID(const Context& ctx, db::Querier& q) const;
  Result<std::optional<std::string>> FindSaleIDByReceipt(const Context& ctx, db::Querier& q,
                                                          std::string_view receipt_no) const;
  // The till that made the sale of that receipt ("" for this till's own);
  // nothing when there is no such sale.
  Result<std::optional<std::string>> TillOfReceipt(const Context& ctx, db::Querier& q,
                                                    std::string_view receipt_no) const;
  Result<std::optional<std::string>> GetReceiptNo(const Context& ctx, db::Querier& q,
                                                   std::string_view sale_id) const;
  // Queued sales whose next attempt is due at now (RFC 3339; no time set is
  // due), oldest first, at most limit (below 1: 50).
  Result<std::vector<QueuedSale>> ListQueuedSales(const Context& ctx, db::Querier& q, int limit,
                                                  std::string_view now) const;
  // Records one failed send: one more attempt, the next attempt's time and
  // the error (empty texts stored as null). The queue status stays; an
  // unknown id changes nothing.
  Status BumpSaleSyncAttempt(const Context& ctx, db::Querier& q, std::string_view sale_id,
                             std::string_view next_attempt_at, std::string_view last_error) const;
};

}  // namespace cv::sales
