#pragma once
// A refund's hold, taken where every till's refunds of a sale are counted
// before any money goes out: on the main till where this till follows one
// (Deps::FollowsMainTill), on this till where it follows none. The main till
// answers for the whole shop; while it cannot be reached, or this till
// cannot prove itself to it (no bearer for it, or one it refuses), a till
// that follows it refunds nothing, since what the other tills gave back
// meanwhile cannot be known here, but a sale no push of this till carried
// yet (syncstore::SaleNeverSent): no other till can know that one, so its
// refunds are held here alone. A void of a completed sale gives its money
// back too: on a till that follows a main till it is held there first,
// against every till's refunds of the sale, and refused while the main till
// cannot be reached. A till that follows a main till holds its own refunds
// and voids in its own books as well, before it asks the main till.
//
// Each request to the main till carries this till's number for it (its
// "ask", rising with every hold it asks for), and each release the number
// it gives up: the main till gives up every request of that hold up to that
// number and refuses one that arrives after its release, so a hold and its
// release end the same in whichever order they reach it. A hold whose
// refund or void did not happen is given up: here at once, and on the main
// till by a release that is owed until the main till confirms it and sent
// in the background (at once, then every 5 s while the main till does not
// answer); a hold the main till did not answer in time is given up without
// waiting on it. A refund whose payout is of open outcome keeps its hold
// until a person settles it: "not paid back" gives it up (through
// pos::MainTill::ReleaseRefund, with pos::RefundHoldOf the attempt), "paid
// back" stores its return, which ends it.
// Holds a stopped till left behind are settled at its next start
// (settleOwnHoldsAtStart). The engine reaches all this through pos::MainTill
// (checkout::MainTillLink). Safe from any request.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pos/sales.h"

namespace cv {
class Context;
}
namespace cv::tasks {
class Group;
}

namespace cv::pages {

struct Deps;

// Holds the return in (its SaleID the hold's id, its OriginalSaleID the
// sale) paying back total with tax in it or on top, as this till stores it.
// The refusals of the holding books come back as the engine's errors
// (pos::ErrReturnExceedsSale, ErrReturnExceedsMethod,
// ErrReturnOfUncompletedSale, ErrSaleBeingVoided, ErrReturnChangedMeanwhile,
// ErrHoldOfAnotherTillsSale); a main till that cannot be reached or asked as
// pos::ErrRefundUnconfirmed (a hold that may have been taken is given up).
Status holdRefund(const Context& ctx, const Deps& deps, const pos::SaleInput& in, int64_t total, int64_t tax);

// Gives the hold up: its refund paid nothing out. Never fails: a release the
// main till did not confirm is owed. A hold whose return is stored here is
// left: the return ends it, here and on the main till.
void releaseRefundHold(const Deps& deps, std::string_view id);

// Sends the owed releases; those still not confirmed stay owed.
void retryRefundHoldReleases(const Context& ctx, const Deps& deps);
// Sends them in the background too, on a till that follows a main till: at
// once whenever one is owed, 5 s after a round that left some owed, else
// once a minute.
void StartRefundHoldReleaseRetry(const Context& ctx, const Deps& deps, tasks::Group& wg);

// Before a void of the completed sale sale_id on a till that follows a main
// till: the void held on the main till. Nothing to hold where this till
// follows none (the void checks its own books). The main till's refusals
// come back as the engine's errors (pos::ErrSaleHasRefunds,
// pos::ErrSaleStatusTransition, pos::ErrSaleBeingVoided,
// pos::ErrHoldOfAnotherTillsSale); a main
// till that cannot be reached or asked as pos::ErrVoidUnconfirmed (a hold
// that may have been taken is given up).
Status holdVoid(const Context& ctx, const Deps& deps, std::string_view sale_id);

// Gives the void's hold up: the void did not happen. Never fails: a release
// the main till did not confirm is owed.
void releaseVoidHold(const Deps& deps, std::string_view sale_id);

// The text of a refund, void or hold refused while a till has not caught up
// (pos::ErrWaitingForTill) in the locale: refused here, naming the till these
// books wait for and what ends the wait; refused by the main till, that it
// still waits for this till's own sales, which are on their way. "" for any
// other error.
std::string catchUpRefusalText(std::string_view locale, const Error& err);

// At start, before any request: this till's holds that the last run left
// (pos::SettleOwnHolds), their releases owed to the main till where this
// till follows one; those whose payout is of open outcome stay. Failures are
// logged.
void settleOwnHoldsAtStart(const Context& ctx, const Deps& deps);

}  // namespace cv::pages
