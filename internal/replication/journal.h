#pragma once
// The journal one till sends another: the record of a sale as the till that
// made it stored it, and the main till's replay of such records through the
// one writer of sales. A record ends applied, skipped (its sale id is held
// already) or quarantined (it can never apply here: it is kept as received
// and replication goes on); any other failure is the caller's to retry.
// No state; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
class Querier;
}

namespace cv::replication {

// Fixed reason texts of the quarantine, beside those of the replay's errors.
inline constexpr std::string_view kReasonMalformed = "malformed journal entry";
inline constexpr std::string_view kReasonForeignCurrency = "sale in a currency other than the shop's";
inline constexpr std::string_view kReasonReceiptTaken = "receipt number already held by another sale";
inline constexpr std::string_view kReasonTotalsDiffer = "totals differ from the till's receipt";
inline constexpr std::string_view kReasonTooLarge = "sale too large to replay";
inline constexpr std::string_view kReasonReturnExceedsSale = "return takes back more than the sale has left";
inline constexpr std::string_view kReasonReturnOfUncompletedSale = "return of a sale that is not completed";
// A till gives back only what it sold: a return it pushes of another till's
// sale (or of the main till's own) could only cover money taken from its
// drawer and keep the sale's own refund from its customer.
inline constexpr std::string_view kReasonReturnOfAnotherTillsSale = "return of a sale another till made";
// Nor does it void another till's sale: its void would take the sale out of
// books and drawers it never paid into, and keep the sale's own refund from
// its customer.
inline constexpr std::string_view kReasonVoidOfAnotherTillsSale = "void of a sale another till made";
// A till that comes back after these books took a refund of its sale (this
// till was put back from a backup or promoted, and a manager let the till
// go, or it refunded before the wait began) pushes a return, or a void, of
// what that refund gave back already: the customer was paid twice. The row
// names the refunds it meets (MeetsReceipts).
inline constexpr std::string_view kReasonRefundedTwice = "refunded twice: a return of what another refund gave back";
inline constexpr std::string_view kReasonVoidedAfterRefund = "refunded twice: a void of a sale another refund gave back from";
// A till numbers its sales in its own receipt lane: one numbered in another
// till's would take that till's next number here, and its real sale would
// then be set aside.
inline constexpr std::string_view kReasonOutsideReceiptLane = "receipt number outside the till's own lane";
// What a quarantine row keeps of a record, and the largest record replayed.
inline constexpr size_t kQuarantinePayloadCap = 256 * 1024;
inline constexpr size_t kMaxRecordBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxJournalBatch = 100;

// In the transaction that puts a record (tilljournal::SaleRecord) on its way: whether its sale still
// stands here as the record says (its status, the refund holds it carries).
// A void or refund made here after the record was read would otherwise
// reach the main till a push behind the sale.
Result<bool> journalUnchanged(const Context& ctx, db::Querier& q, const nlohmann::ordered_json& record);

struct applyOutcome {
  bool applied = false;
  std::string reason;  // set when quarantined
  std::optional<Error> err;
  std::string receipt;  // as the record names it
};

// The replay of one record pushed by till_id; shop_currency is this till's.
// A quarantine that cannot be written is an error, so the record comes again.
// A new sale is stored with the refund holds it carries and, when it comes
// voided, its void held for till_id, in one transaction: no other till
// refunds it before the void or the returns its till made arrive. A sale held
// here already keeps the carried holds these books lack, when it is till_id's
// or was made under an identity no till of the roster has now (a till that
// joins again after a promotion).
applyOutcome applyJournal(const Context& ctx, db::DB& db, std::string_view till_id, std::string_view shop_currency,
                          const nlohmann::json& record);

// The reason a replay error can never go away, else "".
std::string permanentJournalFailureReason(const Error& err);

// The invalid fields of a pushed no-sale opening or cleared basket, joined by
// ", "; "" when valid.
std::string invalidJournalNoSale(const nlohmann::json& rec);
std::string invalidJournalClearedBasket(const nlohmann::json& rec);
// Stores one valid event of till_id; true when it was new.
Result<bool> applyJournalNoSale(const Context& ctx, db::DB& db, std::string_view till_id, const nlohmann::json& rec);
Result<bool> applyJournalClearedBasket(const Context& ctx, db::DB& db, std::string_view till_id,
                                       const nlohmann::json& rec);

}  // namespace cv::replication
