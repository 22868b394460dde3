#pragma once
// No goods and no money of one sale go back twice, whichever till gives them
// back. Every return the books here know of counts against the sale: this
// till's own completed returns, the returns other tills made that this
// till's copy of the shop's sales holds, and the refund holds still pending
// (a refund a till is making now, held here before its money went out). The
// checks read the books through the querier they are given, so that run
// inside the transaction that writes the return or the hold, nothing can
// come between the reading and the writing.
//
// A hold is taken on the main till (on a single till, on the till itself)
// before any money goes out: it is checked against everything counted, and
// priced after every part made before it, which is the price its return is
// stored at wherever it is stored.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/sales.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db

namespace cv::pos {

extern const Error ErrReturnExceedsSale;        // "the return takes back more than the sale has left"
extern const Error ErrReturnExceedsMethod;      // "the return pays back more than the method took"
extern const Error ErrReturnOfUncompletedSale;  // "the refunded sale is not completed"
extern const Error ErrReturnChangedMeanwhile;   // "the sale's returns changed while the return was made"
extern const Error ErrHoldOfAnotherTill;        // "the hold is another till's"
// A till that follows a main till refunds and voids only the sales it made:
// a hold of another till's sale, or of the main till's own, could only keep
// them from being refunded.
extern const Error ErrHoldOfAnotherTillsSale;   // "a till holds refunds and voids of its own sales only"
// The asking till gave this request up (its release arrived first), or a
// newer request of it holds the same hold: nothing is held for it. The
// error carries the number it was given up or held at (HoldGivenUpAt).
extern const Error ErrHoldGivenUp;              // "the till gave this hold up"
struct HoldGivenUpAt {
  int64_t Ask = 0;
};
// A hold or a release numbered beyond kHoldAskReach above every number the
// books took from the till: nothing is held or given up for it.
extern const Error ErrHoldAskOutOfReach;        // "the request's number is beyond any the till reached"

// These books may lack what the till that made the sale gave back of it:
// this main till was put back from a backup, or promoted from a copy of the
// shop's sales that lagged, and that till has not sent what it made since
// (syncstore/catch_up.h). Nothing of its sales goes back here, nor is held
// here, until it has, or until a manager lets it go. The error carries the
// wait (syncstore::TillWait) for the refusal's text.
extern const Error ErrWaitingForTill;  // "this till waits for the sale's till to send what it made"
// ErrWaitingForTill while these books wait for till_id (or an id it had);
// "" is this till's own and is never waited for.
Status RequireTillCaughtUp(const Context& ctx, db::Querier& q, std::string_view till_id);

// Every return counted against one sale, read at once: this till's own
// completed returns, the other tills' returns in this till's copy of the
// shop's sales, and the pending holds (each as the return it stands for,
// HeldReturn), each with the place its hold took in the order of the sale's
// holds. Within one transaction nothing can change them, so what the
// transaction asks of them more than once it asks of one reading.
struct CountedReturns {
  enum class From { kOwn, kCopied, kHeld };
  struct Entry {
    sales::SaleDetail Return;
    From Kind = From::kOwn;
    std::optional<int64_t> Place;  // none for a return stored without a hold
  };
  std::vector<Entry> Entries;  // own ones, copied ones, holds, each in the order they were made

  // The returns counted, leaving out the one whose id is except_id. With
  // before, only the returns and holds that took a place in the order of the
  // sale's holds before it; a return stored without a hold, and another
  // till's copied return, count always.
  std::vector<sales::SaleDetail> Of(std::string_view except_id = {},
                                    std::optional<int64_t> before = std::nullopt) const;
  // Those that are not among this till's own completed returns, but the
  // hold whose id is except_hold.
  std::vector<sales::SaleDetail> BeyondOwn(std::string_view except_hold = {}) const;
};
Result<CountedReturns> ReadCountedReturns(const Context& ctx, db::Querier& q, std::string_view sale_id);

// The returns counted against sale_id that are not among this till's own
// completed returns (CountedReturns::BeyondOwn), without reading those.
Result<std::vector<sales::SaleDetail>> ReturnsBeyondOwnOf(const Context& ctx, db::Querier& q,
                                                          std::string_view sale_id,
                                                          std::string_view except_hold = {});

// The returns counted against sale_id as q reads them now (CountedReturns::Of).
Result<std::vector<sales::SaleDetail>> CountedReturnsOf(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                        std::string_view except_id = {},
                                                        std::optional<int64_t> before = std::nullopt);

// What a return is priced and checked against, read at once: the sale it
// gives back from (none: these books do not hold it), the place the hold of
// the return's own id took in the order of the sale's holds, and every
// return counted against the sale. Read in the transaction that holds or
// stores the return, it is the one reading its pricing (PriceToStore) and
// its check (CheckReturnFits) both ask.
struct ReturnBooks {
  std::optional<sales::SaleDetail> Sale;
  std::optional<int64_t> Place;
  CountedReturns Counted;
};
// For the return return_id ("" for one not named yet) of the sale sale_id.
Result<ReturnBooks> ReadReturnBooks(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                    std::string_view return_id = {});

// What a sale has left to give back once the returns are taken off.
struct SaleLeft {
  std::map<std::string, double> Goods;  // per ReturnGoodsKey, every line of the sale
  int64_t Money = 0;                    // of what it took for its goods and charges
  std::map<std::string, int64_t> ByMethod;  // per method it was paid with (amount less change)
  bool operator==(const SaleLeft&) const = default;
};
SaleLeft LeftOf(const sales::SaleDetail& sale, std::span<const sales::SaleDetail> returns);

// Whether a return of these lines paying total by its payments fits what is
// left: no goods beyond what is left of each, no more money than is left,
// and to a method other than cash no more than that method has left.
// Refusals: ErrReturnExceedsSale, ErrReturnExceedsMethod.
Status ReturnFits(const SaleInput& in, int64_t total, const SaleLeft& left);

// The check as the books read now, for the return in (its SaleID the
// return's own, left out of what is counted): the refunded sale must be
// completed and no till may be voiding it (ErrReturnOfUncompletedSale; the
// latter wraps ErrSaleBeingVoided of void_sale.h too), its till must have
// caught up here unless the return comes from that till's own journal
// (in.TillID; ErrWaitingForTill), and the return must fit. A return of a sale these books do not hold has
// nothing else to be checked against. Given books (ReadReturnBooks, read
// through q in the same transaction), the check reads only whether a till is
// voiding the sale.
Status CheckReturnFits(const Context& ctx, db::Querier& q, const SaleInput& in, int64_t total);
Status CheckReturnFits(const Context& ctx, db::Querier& q, const SaleInput& in, int64_t total,
                       const ReturnBooks& books);

// What another till's hold request must pass, in the transaction that takes
// it: sale_id is that till's own sale, or one these books do not hold yet
// (else ErrHoldOfAnotherTillsSale); and, asked under the number ask (0 from
// a till that sends none), ask is within reach of the till's numbers
// (RequireAskInReach), the till did not give the hold of kind and id up at
// that number or later, and holds it under no newer one (held: who holds it
// now, when anyone does; else ErrHoldGivenUp). The till is known by its id
// and its former ids (sales::SameTill) throughout.
struct HeldBy {
  std::string TillID;
  int64_t Ask = 0;
};
Status RequireOwnHold(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view id,
                      std::string_view sale_id, std::string_view till_id, int64_t ask,
                      const std::optional<HeldBy>& held);
// A request of till_id numbered ask (above 0) is within kHoldAskReach of the
// highest number these books took from it (else ErrHoldAskOutOfReach), and
// is taken: its number counts from now on.
Status RequireAskInReach(const Context& ctx, db::Querier& q, std::string_view till_id, int64_t ask);

// Holds the return in (its SaleID the hold's id, one payment by its method)
// for till_id ("" for this till) in one transaction. Another till holds
// only its own sale (sales::SalesRepo::SaleOfTill; else
// ErrHoldOfAnotherTillsSale), and, asking under its number ask (0: a till
// that sends none), never one it gave up up to that number or holds under a
// newer one (ErrHoldGivenUp). The return is priced as it will be
// stored, which must be total and, when given, tax (else
// ErrReturnChangedMeanwhile: the asker priced it on other returns than these
// books hold, and its return would not replay here as it stored it), and
// checked as above; a till these books wait for holds nothing
// (ErrWaitingForTill), its own sales not held yet included.
// Asked again for the same id by the same till it takes the new figures; an
// id another till holds is refused (ErrHoldOfAnotherTill). A return of a sale
// these books do not hold is held as asked: only the till that made the sale
// holds it yet, and its hold counts once the sale arrives from that till
// (DropHoldsOfOtherTills). check, when given, runs first in that
// transaction: its failure stops the hold and comes back unchanged.
Result<sales::RefundHold> HoldReturn(const Context& ctx, db::DB& db, const SaleInput& in, int64_t total,
                                     std::string_view till_id, std::optional<int64_t> tax = std::nullopt,
                                     const std::function<Status(db::Querier&)>& check = nullptr, int64_t ask = 0);

// Gives till_id's pending hold up: its refund did not happen. A till gives
// up only its own holds, those under its former ids included. With ask
// (within reach, RequireAskInReach), only one asked for at that number or
// before, and every request of that id up to that number that arrives
// later is refused (HoldReturn).
Result<bool> ReleaseReturnHold(const Context& ctx, db::DB& db, std::string_view id, std::string_view till_id,
                               int64_t ask = 0);

// The sale reached these books from till_id: what other tills held of it
// before it arrived (their refund and void holds) is dropped, for none of
// them made it. Answers how many were dropped. Runs in the transaction that
// stores the sale.
Result<int64_t> DropHoldsOfOtherTills(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                      std::string_view till_id);

}  // namespace cv::pos
