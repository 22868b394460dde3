#pragma once
// A stored sale's status after its completion: parked, reopened or voided
// (void_sale.h: the void's one decision and its writes). Safe from any
// request thread; changes of one sale are serialised by the database's
// single writer and checked as a compare-and-set.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sales/refund_holds_repo.h"

namespace cv::db {
class DB;
class Querier;
}

namespace cv::pos {

// Also wraps a status another writer changed between the read and the update.
extern const Error ErrSaleStatusTransition;  // "sale status transition not allowed"
extern const Error ErrVoucherVoidOnAdditionalTill;  // "void of a voucher sale refused on an additional till"
// A void would take the sale's money out a second time: the refunds gave it
// back already (or are giving it back now, under a hold).
extern const Error ErrSaleHasRefunds;  // "the sale has refunds and cannot be voided"

// A void takes a sale out of the books and gives nothing back through a
// card or a payment plug-in; a refund does.
extern const Error ErrVoidOfCardPayment;  // "a sale paid by card or a payment plug-in is refunded, not voided"

// Whether the sale may go from one status to the other: "open" and "parked"
// to "open", "parked" or "voided"; "completed" to "voided"; nothing else.
bool SaleStatusTransitionAllowed(std::string_view from, std::string_view to);

// A sale parked or reopened; a void is VoidSale (void_sale.h), and "voided"
// is refused here. blocked_actor_id names the staff member whose
// own rights did not allow the change (empty unless a manager's step-up
// approved it). Errors callers tell apart, through the wrapping:
// ErrSaleStatusTransition, sales::ErrSaleNotFound.
Status UpdateSaleStatus(const Context& ctx, db::DB& db, std::string_view sale_id, std::string_view status,
                        std::string_view actor_id, std::string_view blocked_actor_id, std::string_view reason);

// The check a void asked for at this till makes before anything else: a
// sale with a leg whose money a card or a payment service holds (a method of
// type "card", one a payment plug-in owns, switched off or uninstalled too,
// or a payment that carries a provider's reference: card readers, tap to
// pay, plug-in tenders) is refused with ErrVoidOfCardPayment naming the
// method, since its money goes back only through a refund. Cash and the
// shop's other tenders pass; so does a sale that does not exist (the void
// itself says so). A sale's payments never change once it is stored, so the
// check needs no transaction of its own.
Status CheckVoidGivesNoCardMoneyBack(const Context& ctx, db::Querier& q, std::string_view sale_id);

// On the main till, for a till that follows it (till_id) and is about to void
// sale_id: the void is held in one transaction with the void's own decision
// (DecideVoid, VoidFrom::kHeldForTill): nothing of the sale was refunded or
// is held for a refund on any till (ErrSaleHasRefunds), the sale may be
// voided (ErrSaleStatusTransition), and no other till holds its void
// (ErrSaleBeingVoided). While it is held, no refund of the sale goes through here or is held for any
// till (CheckReturnFits). The hold goes once the void is in these books
// (UpdateSaleStatus), or when its till gives it up. Asked again by the same
// till it stays as it is. A till that follows a main till holds its own void
// in its own books as well (till_id ""), before it asks the main till, so
// that it knows at its next start of a hold it never gave up.
Status HoldVoid(const Context& ctx, db::DB& db, std::string_view sale_id, std::string_view till_id, int64_t ask = 0);
// Gives till_id's hold of the sale's void up: its void did not happen. True
// when there was one. With ask, as a refund's release (ReleaseReturnHold).
Result<bool> ReleaseVoidHold(const Context& ctx, db::DB& db, std::string_view sale_id, std::string_view till_id,
                             int64_t ask = 0);
// The id under which a till that follows a main till keeps a release of a
// void hold it owes the main till (among its owed refund hold releases): the
// prefix and the sale's id.
inline constexpr std::string_view kVoidHoldReleasePrefix = sales::kVoidHoldReleasePrefix;
std::string VoidHoldReleaseID(std::string_view sale_id);

}  // namespace cv::pos
