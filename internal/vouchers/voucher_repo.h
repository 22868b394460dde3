#pragma once
// The voucher ledger: stored-value vouchers ("vouchers") and every movement of
// their value ("voucher_transactions", in insertion order). With the copies
// of the main till's vouchers (voucher_copy.h), the only writer of both tables.
//
// VoucherRepo holds nothing and opens no transaction for the ledger's writes:
// the caller owns it (a sale's completion, a void, a reservation for another
// till), so a debit and its ledger row commit together or not at all. Given
// the pool, each statement commits on its own; the operations that must not
// run that way refuse it. Safe from any thread: every balance update repeats
// its conditions in the statement and requires exactly one changed row, and
// the database refuses a second redemption row of one voucher and sale.
// Failures are error values wrapping the sentinels below (test with cv::Is).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class Querier;
}

namespace cv::vouchers {

extern const Error ErrVoucherNotFound;                  // "voucher not found"
extern const Error ErrVoucherNotSinglePurpose;          // "voucher is not a single-purpose voucher"
extern const Error ErrVoucherNotMultiPurpose;           // "... single-purpose voucher and cannot be used as payment"
extern const Error ErrVoucherIDExists;                  // "voucher id already exists"
extern const Error ErrVoucherNotActive;                 // "voucher is not active"
extern const Error ErrVoucherInsufficientBalance;       // "voucher balance does not cover the tendered amount"
extern const Error ErrVoucherRedemptionRecorded;        // "voucher redemption already recorded for this sale"
extern const Error ErrVoucherRedemptionAmountMismatch;  // "... for this sale at a different amount"
extern const Error ErrVoucherRedemptionOfStoredSale;    // "voucher redemption belongs to a stored sale"
extern const Error ErrVoucherReservationOfAnotherTill;  // "voucher reservation was not made for this till"
extern const Error ErrVoucherIssuedInSaleRedeemed;      // "voucher issued in this sale has already been redeemed; ..."
extern const Error ErrVoucherAdjustmentInvalid;         // "voucher adjustment is invalid"
extern const Error ErrVoucherAdjustmentReason;          // "voucher adjustment needs a reason of 1 to 200 characters"
extern const Error ErrVoucherAdjustmentNoChange;        // "voucher adjustment does not change the balance"
extern const Error ErrVoucherBalanceChanged;            // "voucher balance changed since it was read"
extern const Error ErrVoucherTopUpInvalid;              // "voucher top-up is invalid"
extern const Error ErrVoucherTopUpRefused;              // "voucher top-up refused"
extern const Error ErrVoucherTopUpOverMax;              // "voucher top-up would exceed the maximum voucher balance"

inline constexpr std::string_view kMultiPurpose = "multi_purpose";
inline constexpr std::string_view kSinglePurpose = "single_purpose";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRedeemed = "redeemed";
inline constexpr std::string_view kStatusVoid = "void";

// The highest balance a sale may issue or top a voucher up to.
inline constexpr int64_t kMaxVoucherBalanceMinor = 100'000'000;
// A manual correction sets a balance below this.
inline constexpr int64_t kMaxAdjustedBalanceMinor = 999'999'999;

// NULL columns read as empty text.
struct Voucher {
  std::string ID;
  std::string HolderLabel;
  int64_t OriginalAmountMinor = 0;
  int64_t BalanceMinor = 0;
  std::string Currency;
  std::string VoucherType;
  std::string Purpose;
  std::optional<int64_t> IssueVATRateBP;  // single-purpose vouchers only
  std::string Status;
  std::string IssuedSaleID;
  std::string CreatedAt;
  bool operator==(const Voucher&) const = default;
};

struct VoucherTransaction {
  std::string ID;
  std::string VoucherID;
  std::string SaleID;
  std::string Type;  // "issue", "redemption", "top_up", "adjustment"
  int64_t AmountMinor = 0;
  std::string CreatedAt;
  std::string ActorUserID;
  std::string Reason;
  std::string TillID;  // on the main till, the till a redemption was reserved for; "" for its own
};

// A manual correction. ID is the caller's idempotency key (the form's UUID)
// and becomes the ledger row's id; Now empty means the current time.
struct VoucherAdjustment {
  std::string ID;
  std::string VoucherID;
  int64_t ExpectedBalanceMinor = 0;
  int64_t NewBalanceMinor = 0;
  std::string Reason;
  std::string ActorUserID;
  std::string Now;
  // Made here for another till (the actor proven to this till): the audit
  // row says which.
  std::string TillID;
  std::string TillName;
};

// One top-up of a sale, as its receipt shows it.
struct VoucherTopUp {
  std::string VoucherID;
  std::string HolderLabel;
  int64_t AmountMinor = 0;
  int64_t BalanceAfterMinor = 0;
  bool Reversed = false;     // its sale was voided
  bool VoucherVoid = false;  // the voucher is void
  std::string CreatedAt;
};

// The voucher figures of a reporting period (multi-purpose vouchers only).
struct VoucherRangeSummary {
  int64_t IssuedCount = 0;
  int64_t IssuedMinor = 0;
  int64_t RedeemedCount = 0;
  int64_t RedeemedMinor = 0;
  int64_t ImportedCount = 0;
  int64_t ImportedMinor = 0;
  int64_t AdjustedCount = 0;
  int64_t AdjustedMinor = 0;
  bool operator==(const VoucherRangeSummary&) const = default;
};

struct VoucherFilter {
  std::string Query;   // searched in ids and holder labels
  std::string Status;  // empty, "active", "redeemed" or "void"
  int Limit = 0;       // 0 or less: no limit
};

struct VoucherListRow {
  Voucher V;
  std::string IssuedReceiptNo;
};

// A sale that spent more than its voucher held: two tills spent the voucher
// while apart, and the sale that came second was taken whole.
struct VoucherShortfall {
  std::string ID;  // the voucher's
  std::string HolderLabel;
  int64_t ShortMinor = 0;  // what the voucher did not hold
  std::string ReceiptNo;   // of that sale; "" when unknown
  std::string TillID;      // the till that rang it; "" for this till
  std::string RedeemedAt;
};

// The ledger row id prefix of a voided sale's redemption given back.
inline constexpr std::string_view kRedemptionVoidPrefix = "redemption-void:";
// The ledger row that takes a voucher's value off when the sale that sold
// it is voided: the prefix and the id of the voucher's "issue" row.
inline constexpr std::string_view kIssueVoidPrefix = "issue-void:";
// The ledger row that takes back a top-up when the sale that made it is
// voided: the prefix and the id of the "top_up" row.
inline constexpr std::string_view kTopUpVoidPrefix = "topup-void:";

// The ledger row id of a voucher's shortfall in a sale.
inline constexpr std::string_view kShortfallIDPrefix = "shortfall:";
std::string VoucherShortfallID(std::string_view voucher_id, std::string_view sale_id);

struct VoucherHistoryRow {
  VoucherTransaction T;
  std::string ReceiptNo;
  std::string ActorName;
};

// What a manual correction found and left.
struct VoucherAdjustResult {
  Voucher Before;
  Voucher After;
};

// "2026-03-01T09:30:00Z": how the ledger writes a time it makes itself.
std::string voucherNow();

// The ledger rows written after a join (past the ledger's row Rows), the
// sales made and voided since telling apart by the numbers of the push
// outbox above Outbox their sale and its void took.
struct LedgerSince {
  int64_t Outbox = 0;
  int64_t Rows = 0;
};

class VoucherRepo {
 public:
  // --- Issue, redeem, hand over, read ---------------------------------------
  // Inserts a voucher; the caller sets the balance (normally the original
  // amount), currency and time. A taken id is ErrVoucherIDExists.
  Status CreateVoucher(const Context& ctx, db::Querier& q, const Voucher& v) const;
  // Only "issue", "redemption" and "top_up"; adjustments are written by their
  // own operations. A second redemption of one voucher and sale is
  // ErrVoucherRedemptionRecorded.
  Status RecordVoucherTransaction(const Context& ctx, db::Querier& q, const VoucherTransaction& t) const;
  Result<bool> VoucherRedemptionRecorded(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                         std::string_view sale_id) const;
  // For another till (till_id): debits and records the redemption once per
  // voucher and sale (by actor, "" for none), answering the voucher as it
  // stood before. A transaction is required.
  Result<Voucher> ReserveVoucherRedemption(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                           std::string_view sale_id, int64_t amount, std::string_view at,
                                           std::string_view actor = {}, std::string_view till_id = {}) const;
  // Undoes a reservation; nothing to undo is success. A redemption of a sale
  // these books hold is no reservation: it is changed by a refund or a
  // correction only (ErrVoucherRedemptionOfStoredSale). Given for_till (a
  // release on that till's word alone), only a reservation made for that
  // till is undone; any other is ErrVoucherReservationOfAnotherTill. A
  // transaction is required.
  Status ReleaseVoucherRedemption(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                  std::string_view sale_id, std::optional<std::string_view> for_till = {}) const;
  Result<Voucher> GetVoucherBalance(const Context& ctx, db::Querier& q, std::string_view voucher_id) const;
  // Takes value off a multi-purpose voucher; writes no ledger row. Beyond
  // the balance (a leg another till already took: a replayed sale, or one
  // the main till reserved) a redeemed voucher is accepted and the voucher
  // gives what it still holds, down to zero and never below: answers the
  // part it could not give (0 without beyond_balance, which refuses more
  // than the balance).
  Result<int64_t> DebitVoucherForRedemption(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                            int64_t amount, bool beyond_balance) const;
  // The part of a sale's redemption the voucher no longer held, as a ledger
  // row of its own beside the redemption (an "adjustment" of the sale under
  // VoucherShortfallID), so the ledger still sums to the balance and a
  // manager finds it in ListVoucherShortfalls. Once per voucher and sale.
  Status RecordVoucherShortfall(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                std::string_view sale_id, int64_t amount, std::string_view at) const;
  // Hands a single-purpose voucher over in full (balance 0, "redeemed").
  Result<Voucher> RedeemSinglePurposeVoucher(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                             std::string_view sale_id, std::string_view at) const;
  // Inserts a local copy unless the id is stored already (then nothing changes).
  Status EnsureVoucherLocalRow(const Context& ctx, db::Querier& q, const Voucher& v) const;

  // --- Top-ups, voids, corrections ------------------------------------------
  // Adds value to a multi-purpose voucher for a sale, up to max_balance;
  // replayed (a sale another till made) lifts the void check and the maximum.
  // Refusals wrap ErrVoucherTopUpRefused and their cause. A transaction is required.
  Result<Voucher> TopUpVoucher(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                               std::string_view sale_id, int64_t amount, int64_t max_balance, bool replayed,
                               std::string_view at) const;
  Result<bool> SaleHasVoucherIssueOrTopUp(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Reverses the sale's top-ups and voids the vouchers it issued, or refuses
  // with ErrVoucherIssuedInSaleRedeemed when value has been spent meanwhile.
  // Run it in the transaction of the sale's status change.
  Status VoidVouchersIssuedInSale(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // A voided sale's redemption of the voucher given back to it: what the
  // voucher gave the sale (its redemption less any shortfall) credited once,
  // recorded as an "adjustment" of the sale under kRedemptionVoidPrefix and
  // the redemption's id; answers the amount (0 when it was given back
  // already). ErrVoucherNotFound when the sale redeemed nothing of it,
  // ErrVoucherNotActive for a voucher voided meanwhile. Run it in the
  // transaction of the sale's status change.
  Result<int64_t> GiveBackRedemption(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                     std::string_view sale_id, std::string_view at = {}) const;
  // A manual correction with its audit row; idempotent by the adjustment id.
  // On the pool it runs in a transaction of its own.
  Result<VoucherAdjustResult> AdjustVoucherBalance(const Context& ctx, db::Querier& q,
                                                   const VoucherAdjustment& a) const;
  // Applies a correction the main till accepted, once per adjustment id,
  // whatever the local status. A transaction is required.
  Status MirrorVoucherAdjustment(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                 std::string_view adjustment_id, int64_t new_balance, std::string_view reason,
                                 std::string_view actor, std::string_view at) const;

  // --- Lists and period sums -------------------------------------------------
  // In creation order (ties in insertion order); purpose, type and rate unread.
  Result<std::vector<Voucher>> VouchersIssuedInSale(const Context& ctx, db::Querier& q,
                                                    std::string_view sale_id) const;
  Result<std::vector<VoucherTopUp>> VoucherTopUpsInSale(const Context& ctx, db::Querier& q,
                                                        std::string_view sale_id) const;
  // The voucher movements of a period. A sale voided in the period it was
  // made in counts with none of its rows; one voided after it keeps its rows
  // there, and the period of its void counts the reversals it wrote.
  // Local calendar days "YYYY-MM-DD", both included.
  Result<VoucherRangeSummary> VouchersIssuedRedeemedForRange(const Context& ctx, db::Querier& q,
                                                             std::string_view from, std::string_view to) const;
  // [from, to); a zero from counts everything before to. With own_till_only,
  // only the rows of this till's own sales (and those of no sale); with
  // since, only those written after a join.
  Result<VoucherRangeSummary> VouchersIssuedRedeemedForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                     Time to, bool own_till_only = false,
                                                                     std::optional<LedgerSince> since = {}) const;
  // Newest first.
  Result<std::vector<VoucherListRow>> ListVouchers(const Context& ctx, db::Querier& q, const VoucherFilter& f) const;
  // The sales that spent more than their voucher held, newest first, at
  // most limit rows: each shortfall row, and each voucher a build before
  // this one took below zero (its amount below zero, with the latest
  // redemption that spent it).
  Result<std::vector<VoucherShortfall>> ListVoucherShortfalls(const Context& ctx, db::Querier& q, int limit) const;
  // Oldest first.
  Result<std::vector<VoucherHistoryRow>> VoucherTransactions(const Context& ctx, db::Querier& q,
                                                             std::string_view voucher_id) const;
};

}  // namespace cv::vouchers
