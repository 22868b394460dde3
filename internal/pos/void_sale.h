#pragma once
// The void of a stored sale. A void gives the customer the sale's money back
// and takes the sale out of the books, so it must hold what a refund holds,
// wherever it is asked for: on this till (the sale screen), by another till
// that holds its void here before it makes it (HoldVoid), or by another till
// whose journal says it made it. DecideVoid is the one decision: may the sale
// be voided there, and what does the void give back. It reads the books
// through the transaction it is given, so that run in the transaction that
// writes the void (VoidSale) or its hold, nothing can come between the
// reading and the writing.
//
// A sale is voided only where its money can be put right: on the till that
// made it. Its goods go back on the shelf and every voucher leg back to its
// voucher in the void's own transaction, where the vouchers live (the main
// till or a till of its own); a till that follows a main till refuses a void
// of a sale with a voucher leg, as it does one that sold a voucher, since
// the voucher is the main till's. The cash it hands back is counted against
// the shift open on the sale's register as the void is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/stock/stock_movements.h"

namespace cv::db {
class DB;
class Querier;
class Tx;
}  // namespace cv::db

namespace cv::pos {

class MainTill;

// Another till holds the sale's void: its void gives the money back. A
// refund refused for it wraps ErrReturnOfUncompletedSale as well.
extern const Error ErrSaleBeingVoided;  // "another till is voiding the sale"
// The sale was made on another till, whose drawer, shift and Z took its
// money: a void here would leave them counting it. The detail
// (VoidOfAnotherTillsSale) names the till; the sale is refunded instead.
extern const Error ErrVoidOfAnotherTillsSale;  // "a sale is voided only on the till that made it"
struct VoidOfAnotherTillsSale {
  std::string TillID;
  std::string TillName;  // "" when nothing here names it
};
// A voucher leg's money goes back to its voucher only where the voucher
// lives; here it cannot (a till that follows a main till, or a voucher
// voided since), so the sale is refunded instead.
extern const Error ErrVoidOfVoucherPayment;  // "a void here cannot give the voucher its money back"

// Where a void is asked for.
enum class VoidFrom {
  kThisTill,     // on this till
  kHeldForTill,  // another till (TillID) holds its void here before it makes it
  kTillJournal,  // another till's journal says it voided the sale
};

struct VoidAsk {
  std::string SaleID;
  VoidFrom From = VoidFrom::kThisTill;
  // kHeldForTill and kTillJournal: the asking till ("" for this till's own
  // hold in its own books).
  std::string TillID;
  int64_t Ask = 0;          // kHeldForTill: the request's number (0: none)
  bool FollowsMain = false;  // this till follows a main till
  std::string ActorID;
  // The staff member whose own rights did not allow it (a manager's step-up
  // approved it); "" otherwise.
  std::string BlockedActorID;
  std::string Reason;
  // kTillJournal, for the audit row: the till's name ("" when the roster
  // has none), when it voided the sale by its own clock, and the people its
  // record named whom these books do not know (ActorID and BlockedActorID
  // then name "system" and nobody).
  std::string TillName;
  std::string VoidedOnTillAt;
  std::string NamedActorID;
  std::string NamedBlockedActorID;
};

// A void as the books recorded it: who voided the sale (and whose own
// rights did not allow it, when a manager approved it), why, when, and on
// which till, when another till voided it. From the sale's newest "voided"
// audit row.
struct VoidRecord {
  std::string ActorID;
  std::string ActorName;  // "" without actor or user
  std::string BlockedActorID;
  std::string Reason;
  std::string At;  // the audit row's time here
  std::string TillID;    // "" for a void made here
  std::string TillName;  // ""
  bool operator==(const VoidRecord&) const = default;
};
Result<std::optional<VoidRecord>> VoidRecordOf(const Context& ctx, db::Querier& q, std::string_view sale_id);

// What a void gives back.
struct VoidGives {
  // The sale's status as read ("completed", "open", "parked"); "" for a
  // sale these books do not hold yet (a hold of it).
  std::string From;
  // The goods back on the shelf: each movement the sale's lines made, undone
  // at its own location ("void").
  std::vector<stock::StockMovementInput> Stock;
  // The vouchers whose legs go back to them, in payment order.
  std::vector<std::string> Vouchers;
  // The sale sold or topped up vouchers: they are voided, their top-ups
  // taken back.
  bool VoucherIssues = false;
};

// The decision, read through tx. Refusals, each wrapped so callers test
// them with cv::Is: sales::ErrSaleNotFound (but for a hold, which holds a
// sale it does not have yet as asked), ErrSaleStatusTransition, ErrHoldOfAnotherTillsSale
// and ErrHoldGivenUp (a hold), ErrVoidOfAnotherTillsSale, ErrVoidOfCardPayment
// (this till only: a void another till made stands as made),
// ErrVoucherVoidOnAdditionalTill, ErrVoidOfVoucherPayment, ErrSaleHasRefunds,
// ErrSaleBeingVoided, ErrWaitingForTill (return_guard.h: a sale of a till
// these books wait for, or a hold such a till asks for; never a void from
// its own journal).
Result<VoidGives> DecideVoid(const Context& ctx, db::Tx& tx, const VoidAsk& ask);

// Voids the sale: the decision and what it gives back, the status, the void
// of the vouchers it sold, the end of its void hold and the audit row, in one
// transaction. The refusals of DecideVoid and of the vouchers it sold
// (ErrVoucherIssuedAlreadyRedeemed); a status another writer changed meanwhile
// is ErrSaleStatusTransition. Made on a till that follows a main till, the
// void of a completed sale is held on the main till first (main), unless no
// push of this till carried the sale yet (read in the void's transaction):
// then no other till can know it, and it is voided here alone. A void that
// fails after its hold gives the hold up. The main till's refusals and
// ErrVoidUnconfirmed come back as MainTill::HoldVoid answers them.
Status VoidSale(const Context& ctx, db::DB& db, const VoidAsk& ask, MainTill* main = nullptr);

}  // namespace cv::pos
