/*
 * Decides whether a return may still be taken against a sale, and places or releases the hold that
 * reserves it. The sale is read together with the returns that count against it: stored here,
 * copied, or pending as holds. What they leave in goods, money and per method is what a new return
 * is measured by. HoldReturn runs the till checks, the reading, the pricing, the fit check and the
 * write in one transaction, in that order. Requests carry a rising number per till, so that a late
 * one cannot bring back a hold already given up.
 */
#include "internal/pos/return_guard.h"

#include <algorithm>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pos/return_hold_wire.h"
#include "internal/pos/returns.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/void_sale.h"
#include "internal/sales/quantities.h"
#include "internal/sales/refunds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/till_lineage.h"
#include "internal/sales/void_holds_repo.h"
#include "internal/salesmirror/copied_returns.h"
#include "internal/syncstore/catch_up.h"

namespace cv::pos {

// Callers tell the refusals apart by these values, not by text: each use below wraps one in an
// error whose message adds the ids and amounts of the case.
const Error ErrReturnExceedsSale("the return takes back more than the sale has left");
const Error ErrReturnExceedsMethod("the return pays back more than the method took");
const Error ErrReturnOfUncompletedSale("the refunded sale is not completed");
const Error ErrReturnChangedMeanwhile("the sale's returns changed while the return was made");
const Error ErrHoldOfAnotherTill("the hold is another till's");
const Error ErrHoldOfAnotherTillsSale("a till holds refunds and voids of its own sales only");
const Error ErrHoldGivenUp("the till gave this hold up");
const Error ErrHoldAskOutOfReach("the request's number is beyond any the till reached");
const Error ErrWaitingForTill("this till waits for the sale's till to send what it made");

namespace {

// Change handed back was never kept: 2000 tendered with 350 change counts as 1650.
int64_t netOf(const sales::SaleDetailPayment& p) { return p.Amount - p.ChangeGiven; }
int64_t netOf(const PaymentInput& p) { return p.Amount.Minor() - p.ChangeGiven.Minor(); }

}  // namespace

// Checks whose sale it is first, then the request number: within reach, above what was given up,
// and not below the number the till's present hold carries. The caller passes that hold in, read
// on the same querier. A passing number is also noted as seen, so this writes as well as reads.
Status RequireOwnHold(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view id,
                      std::string_view sale_id, std::string_view till_id, int64_t ask,
                      const std::optional<HeldBy>& held) {
  auto own = sales::SalesRepo().SaleOfTill(ctx, q, sale_id, till_id);
  if (!own) return Fail(own.error());
  // Only a definite no refuses; when the lookup has no answer for the sale, the checks go on.
  if (*own && !**own) {
    return Fail(Errorw(fmt::format("{}: sale {} is not till {}'s", ErrHoldOfAnotherTillsSale.message(), sale_id,
                                   till_id),
                       {ErrHoldOfAnotherTillsSale}));
  }
  // Zero or less means the request carries no number, so there is no order to enforce.
  if (ask <= 0) return Ok();
  if (auto reach = RequireAskInReach(ctx, q, till_id, ask); !reach) return reach;
  auto given = sales::RefundHoldsRepo().GivenUpTo(ctx, q, kind, id, till_id);
  if (!given) return Fail(given.error());
  // The given-up number itself is refused too: after giving up at 7, a request at 7 fails and one
  // at 8 goes on. The detail carries the 7, so the till can learn which number it has to pass.
  if (ask <= *given) {
    return Fail(Errorw(fmt::format("{}: {} hold {} asked at {}, given up at {}", ErrHoldGivenUp.message(), kind, id,
                                   ask, *given),
                       {ErrHoldGivenUp})
                    .WithDetail(HoldGivenUpAt{*given}));
  }
  // An older request arriving after a newer one must not replace it. An equal number passes, so
  // the same request can be repeated. A hold of a different till is not judged here; in HoldReturn
  // it is Put that refuses it.
  if (held && held->Ask > ask) {
    auto same = sales::SameTill(ctx, q, till_id, held->TillID);
    if (!same) return Fail(same.error());
    if (*same) {
      return Fail(Errorw(fmt::format("{}: {} hold {} asked at {}, held under {}", ErrHoldGivenUp.message(), kind, id,
                                     ask, held->Ask),
                         {ErrHoldGivenUp})
                      .WithDetail(HoldGivenUpAt{held->Ask}));
    }
  }
  return Ok();
}

// Limits how far one request can move the till's number: the highest seen plus kHoldAskReach still
// passes, one more does not. Without the limit a single wild number could be given up and shut out
// the till's ordinary ones.
Status RequireAskInReach(const Context& ctx, db::Querier& q, std::string_view till_id, int64_t ask) {
  if (ask <= 0) return Ok();
  sales::RefundHoldsRepo holds;
  auto seen = holds.AskSeen(ctx, q, till_id);
  if (!seen) return Fail(seen.error());
  if (ask > *seen + kHoldAskReach) {
    return Fail(Errorw(fmt::format("{}: {} asked at {}, its numbers reached {}", ErrHoldAskOutOfReach.message(),
                                   till_id, ask, *seen),
                       {ErrHoldAskOutOfReach}));
  }
  // Noted only after the check, so a refused number never widens the reach for the next.
  return holds.SawAsk(ctx, q, till_id, ask);
}

// Gathers the three sources in a fixed order: own, copied, held. Own returns and holds carry a
// place in the order holds were taken; copied ones get none. A failed read fails the whole,
// because a partial list would make the sale look as if it had more left.
Result<CountedReturns> ReadCountedReturns(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  sales::SaleDetailRepo details;
  CountedReturns out;
  auto own = sales::RefundsRepo().CountingReturnsInOrder(ctx, q, sale_id);
  if (!own) return Fail(own.error());
  for (auto& r : *own) {
    auto d = details.GetSaleDetailByID(ctx, q, r.ID);
    if (!d) return Fail(d.error());
    // A return whose detail is not found is passed over without an error.
    if (*d) out.Entries.push_back({.Return = std::move(**d), .Kind = CountedReturns::From::kOwn, .Place = r.HoldSeq});
  }
  auto copied = salesmirror::CopiedReturnsOf(ctx, q, sale_id);
  if (!copied) return Fail(copied.error());
  for (auto& r : *copied) out.Entries.push_back({.Return = std::move(r), .Kind = CountedReturns::From::kCopied});
  auto pending = sales::RefundHoldsRepo().PendingOf(ctx, q, sale_id);
  if (!pending) return Fail(pending.error());
  for (const auto& h : *pending) {
    out.Entries.push_back({.Return = sales::HeldReturn(h), .Kind = CountedReturns::From::kHeld, .Place = h.Seq});
  }
  return out;
}

// Leaves out the return named, and with a place given also whatever took its place at or after it.
// With before at 5, an entry at 4 counts while those at 5 and 7 do not. Copied returns and entries
// without a place count regardless, having nothing to compare.
std::vector<sales::SaleDetail> CountedReturns::Of(std::string_view except_id, std::optional<int64_t> before) const {
  std::vector<sales::SaleDetail> out;
  for (const auto& e : Entries) {
    if (e.Return.ID == except_id) continue;
    if (before && e.Kind != From::kCopied && e.Place && *e.Place >= *before) continue;
    out.push_back(e.Return);
  }
  return out;
}

// Here except_hold removes only a pending hold; a copied return under the same id stays in.
std::vector<sales::SaleDetail> CountedReturns::BeyondOwn(std::string_view except_hold) const {
  std::vector<sales::SaleDetail> out;
  for (const auto& e : Entries) {
    if (e.Kind == From::kOwn || (e.Kind == From::kHeld && e.Return.ID == except_hold)) continue;
    out.push_back(e.Return);
  }
  return out;
}

// Gives the same selection as BeyondOwn, straight from the database, which spares reading the
// details of own returns.
Result<std::vector<sales::SaleDetail>> ReturnsBeyondOwnOf(const Context& ctx, db::Querier& q,
                                                          std::string_view sale_id, std::string_view except_hold) {
  auto out = salesmirror::CopiedReturnsOf(ctx, q, sale_id);
  if (!out) return Fail(out.error());
  auto pending = sales::RefundHoldsRepo().PendingOf(ctx, q, sale_id);
  if (!pending) return Fail(pending.error());
  for (const auto& h : *pending) {
    if (except_hold.empty() || h.ID != except_hold) out->push_back(sales::HeldReturn(h));
  }
  return std::move(*out);
}

Result<std::vector<sales::SaleDetail>> CountedReturnsOf(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                        std::string_view except_id, std::optional<int64_t> before) {
  auto counted = ReadCountedReturns(ctx, q, sale_id);
  if (!counted) return Fail(counted.error());
  return counted->Of(except_id, before);
}

// A sale not found is no error: the books come back with Sale empty, and callers have to test it.
// The place is looked up only when a return id is given, and lets a return be set against the
// holds that came before its own.
Result<ReturnBooks> ReadReturnBooks(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                    std::string_view return_id) {
  ReturnBooks books;
  auto sale = sales::SaleDetailRepo().GetSaleDetailByID(ctx, q, sale_id);
  if (!sale) return Fail(Wrap(sale.error(), "return basis"));
  if (!*sale) return books;
  books.Sale = std::move(**sale);
  if (!return_id.empty()) {
    auto place = sales::RefundHoldsRepo().SeqOf(ctx, q, return_id);
    if (!place) return Fail(Wrap(place.error(), "return basis"));
    books.Place = *place;
  }
  auto counted = ReadCountedReturns(ctx, q, sale_id);
  if (!counted) return Fail(Wrap(counted.error(), "return basis"));
  books.Counted = std::move(*counted);
  return books;
}

// Subtracts the returns from what the sale sold and took. Returns carry positive quantities and
// amounts, so three sold with returns of one and one leave one. Results are not clamped and can go
// below zero, for instance for a method that returns paid into but the sale never used. Money
// comes from the basis totals, not from adding up the methods.
SaleLeft LeftOf(const sales::SaleDetail& sale, std::span<const sales::SaleDetail> returns) {
  SaleLeft left;
  for (const auto& l : sale.Lines) left.Goods[ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice)] += l.Qty;
  for (const auto& p : sale.Payments) left.ByMethod[p.Method] += netOf(p);
  const ReturnBasis basis = ReturnBasisOf(sale, returns);
  left.Money = basis.TookTotal - basis.GaveBackTotal;
  for (const auto& r : returns) {
    for (const auto& l : r.Lines) left.Goods[ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice)] -= l.Qty;
    for (const auto& p : r.Payments) left.ByMethod[p.Method] -= netOf(p);
  }
  return left;
}

// Sums the request per goods key and per method before comparing. Two lines of 2 each against 3
// left are thus refused as 4, where each line alone would have passed. Goods or a method the sale
// does not have count as 0 left.
Status ReturnFits(const SaleInput& in, int64_t total, const SaleLeft& left) {
  std::map<std::string, double> goods;
  for (const auto& l : in.Lines) goods[ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice.Minor())] += l.Qty;
  for (const auto& [key, qty] : goods) {
    auto it = left.Goods.find(key);
    const double have = it == left.Goods.end() ? 0 : it->second;
    // In thousandths: the parts of a weighed line add up to it exactly.
    if (sales::QtyThousandths(qty) > sales::QtyThousandths(have)) {
      return Fail(Errorw(fmt::format("{}: {} of {} asked, {} left", ErrReturnExceedsSale.message(), qty, key,
                                     std::max(0.0, have)),
                         {ErrReturnExceedsSale}));
    }
  }
  // Nothing to pay back is never too much, whatever earlier returns
  // stored before parts added up gave back.
  if (total > 0 && total > left.Money) {
    return Fail(Errorw(fmt::format("{}: {} asked, {} left", ErrReturnExceedsSale.message(), total,
                                   std::max<int64_t>(0, left.Money)),
                       {ErrReturnExceedsSale}));
  }
  std::map<std::string, int64_t> by_method;
  for (const auto& p : in.Payments) by_method[p.MethodID] += netOf(p);
  for (const auto& [method, amount] : by_method) {
    // Cash is the shop's own: any sale may be paid back in cash.
    if (method == "cash" || amount <= 0) continue;
    auto it = left.ByMethod.find(method);
    const int64_t have = it == left.ByMethod.end() ? 0 : it->second;
    if (amount > have) {
      return Fail(Errorw(fmt::format("{}: {} to {} asked, {} left", ErrReturnExceedsMethod.message(), amount,
                                     Quote(method), std::max<int64_t>(0, have)),
                         {ErrReturnExceedsMethod}));
    }
  }
  return Ok();
}

// A request without a till has nobody to wait for and passes. Otherwise the wait found goes along
// as the error's detail, so the caller can show which till is behind and since when.
Status RequireTillCaughtUp(const Context& ctx, db::Querier& q, std::string_view till_id) {
  if (till_id.empty()) return Ok();
  auto wait = syncstore::WaitFor(ctx, q, till_id);
  if (!wait) return Fail(Wrap(wait.error(), "catch-up check"));
  if (!*wait) return Ok();
  return Fail(Errorw(fmt::format("{}: till {} ({}) since {}", ErrWaitingForTill.message(), (*wait)->TillID,
                                 (*wait)->Cause, (*wait)->Since),
                     {ErrWaitingForTill})
                  .WithDetail(**wait));
}

// Reads the books itself, for callers that hold none; the overload below takes books already read,
// so that pricing and check can share them.
Status CheckReturnFits(const Context& ctx, db::Querier& q, const SaleInput& in, int64_t total) {
  if (in.OriginalSaleID.empty()) return Ok();
  auto books = ReadReturnBooks(ctx, q, in.OriginalSaleID);
  if (!books) return Fail(Wrap(books.error(), "return check"));
  return CheckReturnFits(ctx, q, in, total, *books);
}

// The order matters: a void under way is reported before the status, and the maker's till must
// have caught up before status and amounts are judged, since what it has yet to send could change
// both.
Status CheckReturnFits(const Context& ctx, db::Querier& q, const SaleInput& in, int64_t total,
                       const ReturnBooks& books) {
  if (in.OriginalSaleID.empty()) return Ok();
  // Another till is voiding the sale: its void gives the money back. The
  // sale still reads completed, so the refusal says which.
  auto voiding = sales::VoidHoldsRepo().HolderOf(ctx, q, in.OriginalSaleID);
  if (!voiding) return Fail(Wrap(voiding.error(), "return check"));
  if (*voiding) {
    return Fail(Errorw(fmt::format("{}: {}: {} is being voided on till {}", ErrReturnOfUncompletedSale.message(),
                                   ErrSaleBeingVoided.message(), in.OriginalSaleID, **voiding),
                       {ErrReturnOfUncompletedSale, ErrSaleBeingVoided}));
  }
  // Without the sale there is nothing to measure the return against, so it passes once no void is
  // found.
  if (!books.Sale) return Ok();
  // What the sale's till gave back of it may not be here yet; what its own
  // journal brings is what this waits for.
  auto maker = sales::SalesRepo().MadeBy(ctx, q, in.OriginalSaleID);
  if (!maker) return Fail(Wrap(maker.error(), "return check"));
  if (*maker && !(*maker)->TillID.empty()) {
    // A request that names no till counts as coming from another one, so it waits as well. The
    // till that made the sale, under its present or a former id, skips the wait.
    auto own = in.TillID.empty() ? Result<bool>(false) : sales::SameTill(ctx, q, in.TillID, (*maker)->TillID);
    if (!own) return Fail(Wrap(own.error(), "return check"));
    if (!*own) {
      if (auto st = RequireTillCaughtUp(ctx, q, (*maker)->TillID); !st) return st;
    }
  }
  if (books.Sale->Status != "completed") {
    return Fail(Errorw(fmt::format("{}: {} is {}", ErrReturnOfUncompletedSale.message(), in.OriginalSaleID,
                                   books.Sale->Status),
                       {ErrReturnOfUncompletedSale}));
  }
  // The return's own entry is left out, or a hold pressed again would count against itself. No
  // place is given, so holds taken after it still count.
  return ReturnFits(in, total, LeftOf(*books.Sale, books.Counted.Of(in.SaleID)));
}

// Places the hold, or repeats it under the same return id. The caller's total, and its tax when
// given, are what the till showed; both have to match the price worked out here. An empty till_id
// skips the catch-up and ownership checks, and a return without payments is held as cash.
Result<sales::RefundHold> HoldReturn(const Context& ctx, db::DB& db, const SaleInput& in, int64_t total,
                                     std::string_view till_id, std::optional<int64_t> tax,
                                     const std::function<Status(db::Querier&)>& check, int64_t ask) {
  if (in.SaleID.empty() || in.OriginalSaleID.empty()) return Fail(Error("a refund hold needs its return and its sale"));
  sales::RefundHold hold{.ID = in.SaleID,
                         .OriginalSaleID = in.OriginalSaleID,
                         .TillID = std::string(till_id),
                         .Method = in.Payments.empty() ? std::string("cash") : in.Payments.front().MethodID,
                         .CreatedAt = FormatRFC3339UTC(clock::Now()),
                         .Ask = ask};
  for (const auto& l : in.Lines) {
    hold.Lines.push_back({.ItemID = l.ItemID, .VariantID = l.VariantID, .TaxRateBP = l.TaxRateBasisPoints,
                          .Qty = l.Qty, .UnitPrice = l.UnitPrice.Minor(), .LineDiscount = l.LineDiscount.Minor(),
                          .OrderType = l.OrderType});
  }
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    if (check) {
      if (auto ok = check(tx); !ok) return ok;
    }
    if (!till_id.empty()) {
      if (auto st = RequireTillCaughtUp(ctx, tx, till_id); !st) return st;
      auto held = sales::RefundHoldsRepo().Get(ctx, tx, in.SaleID);
      if (!held) return Fail(held.error());
      std::optional<HeldBy> now;
      // The hold as it stands now lets RequireOwnHold see whether a newer request has already
      // written it.
      if (*held) now = HeldBy{(*held)->TillID, (*held)->Ask};
      if (auto own = RequireOwnHold(ctx, tx, sales::kRefundHoldKind, in.SaleID, in.OriginalSaleID, till_id, ask, now);
          !own) {
        return own;
      }
    }
    // The sale and its returns read once: the price and the check are of
    // the same books, and nothing can change them before the hold is written.
    auto books = ReadReturnBooks(ctx, tx, in.OriginalSaleID, in.SaleID);
    if (!books) return Fail(books.error());
    auto priced = PriceToStore(in, *books);
    if (!priced) return Fail(priced.error());
    // Compared only when the sale was found. Asked 1190 with tax 190 and priced 1190 with tax 189,
    // the hold is refused; without a tax given the same request passes. A difference means the
    // till worked from other returns than those counted here.
    if (books->Sale && (priced->Total.Minor() != total || (tax && priced->TaxTotal.Minor() != *tax))) {
      return Fail(Errorw(fmt::format("{}: priced {} (tax {}) here, {} (tax {}) asked",
                                     ErrReturnChangedMeanwhile.message(), priced->Total.Minor(),
                                     priced->TaxTotal.Minor(), total, tax ? fmt::format("{}", *tax) : "-"),
                         {ErrReturnChangedMeanwhile}));
    }
    if (auto fits = CheckReturnFits(ctx, tx, in, priced->Total.Minor(), *books); !fits) return fits;
    // The hold keeps the amounts priced here, not those asked, so later returns are measured
    // against figures from these books.
    hold.Total = priced->Total.Minor();
    hold.Discount = priced->Discount.Minor();
    hold.ServiceCharge = priced->ChargesTotal.Minor();
    hold.Bands = ToTaxBands(priced->Bands);
    auto put = sales::RefundHoldsRepo().Put(ctx, tx, hold);
    if (!put) return Fail(put.error());
    // Put answering false is no storage error: the id is already held by another till, and that
    // hold is left as it is.
    if (!*put) {
      return Fail(Errorw(fmt::format("{}: {}", ErrHoldOfAnotherTill.message(), in.SaleID), {ErrHoldOfAnotherTill}));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return hold;
}

// Returns whether a hold was removed; finding none is not an error. Without a till or a number it
// only releases and leaves no mark that would stop a later request.
Result<bool> ReleaseReturnHold(const Context& ctx, db::DB& db, std::string_view id, std::string_view till_id,
                               int64_t ask) {
  sales::RefundHoldsRepo holds;
  if (till_id.empty() || ask <= 0) return holds.Release(ctx, db, id, till_id);
  bool gone = false;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    // The giving-up is noted before the release and whether or not a hold exists. If a release at
    // 6 overtakes the hold request at 5, nothing is removed, but the request then finds 5 at or
    // below 6 and is refused instead of leaving a hold nobody releases. The reach check comes
    // first, so that a wild number is never noted as given up.
    if (auto reach = RequireAskInReach(ctx, tx, till_id, ask); !reach) return reach;
    if (auto seen = holds.GivenUp(ctx, tx, sales::kRefundHoldKind, id, till_id, ask, FormatRFC3339UTC(clock::Now()));
        !seen) {
      return seen;
    }
    auto r = holds.Release(ctx, tx, id, till_id, ask);
    if (!r) return Fail(r.error());
    gone = *r;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return gone;
}

// Removes the refund and void holds on the sale that belong to tills other than till_id, and
// returns how many went in all. Both deletes run on the caller's querier, so they stand or fall
// together only inside a transaction.
Result<int64_t> DropHoldsOfOtherTills(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                      std::string_view till_id) {
  int64_t dropped = 0;
  // The main till's own holds are of sales it holds; none is of this one.
  // Those the till took under a former id are its own.
  auto refunds = q.Exec(ctx,
                        fmt::format("DELETE FROM refund_holds WHERE original_sale_id = ?1 AND till_id <> '' AND NOT "
                                    "{} AND NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = refund_holds.id)",
                                    sales::OfTillSQL("till_id", 2)),
                        sale_id, till_id);
  if (!refunds) return Fail(Wrap(refunds.error(), "drop other tills' refund holds"));
  dropped += refunds->rows_affected;
  auto voids = q.Exec(ctx,
                      fmt::format("DELETE FROM void_holds WHERE sale_id = ?1 AND till_id <> '' AND NOT {}",
                                  sales::OfTillSQL("till_id", 2)),
                      sale_id, till_id);
  if (!voids) return Fail(Wrap(voids.error(), "drop other tills' void holds"));
  dropped += voids->rows_affected;
  return dropped;
}

}  // namespace cv::pos
