/*
 * Works out what may still be refunded of a sale and turns typed quantities into return lines, a
 * share of the sale's discount and charges. loadRefundGuardState or readRefund first gathers what
 * has gone back so far; refundLinesFromTyped checks the typed quantities against that state and
 * updates it as it goes; refundCharges shares out the charges, and priceRefund prices the result.
 * What went back is counted twice, per sale line and per line key, and both limits apply.
 * Quantities are compared in whole thousandths. Discounts and charges are worked out as the amount
 * due so far less what was already given, so truncated fractions come back with the last refund.
 */
#include "internal/pos/return_lines.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/base/text.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/returns.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/tax.h"
#include "internal/db/db.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/refund_legs_repo.h"
#include "internal/sales/quantities.h"
#include "internal/sales/refunds_repo.h"
#include "internal/sales/sales_repo.h"

namespace cv::pos {

namespace {

// The key holds item, variant, unit price and order type, but neither the tax rate nor the line's
// ID, so several lines of a sale can share one key and then draw on one pool.
std::string lineKey(const sales::SaleDetailLine& l) {
  return sales::RefundLineKey(l.ItemID, l.VariantID, l.UnitPrice, l.OrderType);
}

double valueOr0(const std::map<std::string, double>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}
int64_t valueOr0(const std::map<std::string, int64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

using sales::QtyOfThousandths;
using sales::QtyThousandths;

int64_t thousandthsOr0(const std::map<std::string, double>& m, const std::string& k) {
  return QtyThousandths(valueOr0(m, k));
}

// unit × qty with the fraction dropped (qty in thousandths), and rounded
// halves away from zero.
int64_t grossTruncated(int64_t unit, int64_t thousandths) {
  // The product is taken in 128 bits and cut to the int64_t range afterwards. 999 at 1500
  // thousandths is 1498.5 and gives 1498.
  const __int128 p = static_cast<__int128>(unit) * thousandths / sales::kQtyThousandthsPerUnit;
  return p > INT64_MAX ? INT64_MAX : p < INT64_MIN ? INT64_MIN : static_cast<int64_t>(p);
}
int64_t grossRounded(int64_t unit, double qty) { return money::Money::FromMinor(unit).MulQty(qty).Minor(); }

// Used in this file as a weight for sharing out charges, not as an amount that is paid back.
int64_t netWeight(int64_t amount, int64_t rate, bool inclusive) {
  return TrueNetWeight(money::Money::FromMinor(amount), rate, inclusive).Minor();
}

// a × b ÷ c, truncated, without overflow on the way; 0 for c of 0.
int64_t mulDivTrunc(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  __int128 p = static_cast<__int128>(a) * b / c;
  if (p > INT64_MAX) return INT64_MAX;
  if (p < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(p);
}

// Per key, in thousandths, the sale's quantity less what was returned, not
// below 0.
std::map<std::string, int64_t> poolOf(const std::vector<sales::SaleDetailLine>& lines,
                                      const std::map<std::string, double>& returned_by_key) {
  std::map<std::string, int64_t> pool;
  // Lines with one key add up before anything is taken off: lines of 2 and 3 units with 4 returned
  // leave 5000 - 4000 = 1000.
  for (const auto& l : lines) pool[lineKey(l)] += QtyThousandths(l.Qty);
  for (auto& [key, qty] : pool) qty = std::max<int64_t>(0, qty - thousandthsOr0(returned_by_key, key));
  return pool;
}

// What is left of a line, in thousandths: its quantity less what was
// returned against it, not below 0 and never more than its key's pool.
int64_t leftOf(const sales::SaleDetailLine& l, const std::map<std::string, double>& returned_by_line,
               const std::map<std::string, int64_t>& pool, const std::string& key) {
  // The line's own count misses returns that name no line of this copy of the sale, and the pool
  // catches those. For a line of 3 with nothing returned against it but a pool of 1000, min(3000,
  // 1000) leaves 1000.
  const int64_t left = std::max<int64_t>(0, QtyThousandths(l.Qty) - thousandthsOr0(returned_by_line, l.ID));
  auto it = pool.find(key);
  return std::min<int64_t>(left, it == pool.end() ? 0 : it->second);
}

// A decimal number as typed: an optional sign, digits, a point, an exponent.
std::optional<double> parseQuantity(std::string_view s) {
  // from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The number must use up the whole text: 1,5 stops at the comma and gives nothing, not 1. Texts
  // such as nan and inf do parse, so the caller has to turn them down.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The sale's lines of one key taken together. uniform stays true while they all have the same
// discount per quantity, which lets the discount be shared out by key. first points into the
// sale's lines, so the sale must outlive it.
struct keyFacts {
  int64_t sold = 0;  // thousandths
  int64_t discount = 0;
  bool uniform = true;
  const sales::SaleDetailLine* first = nullptr;
};

using goodsKey = std::pair<std::string, int64_t>;  // ReturnGoodsKey, rate
// Goods may span several line keys, such as eat-in and takeaway. back starts at what was returned
// before and grows with each line built, so it must stay in step with the pools.
struct goodsFacts {
  int64_t sold = 0, back = 0;  // thousandths
  int64_t gross = 0;           // at the shelf, as the sale's lines rounded it
};

}  // namespace

Error newRefundInvalidQuantityError(int line_index) {
  return Error(fmt::format("invalid quantity for line {}", line_index + 1))
      .WithDetail(refundInvalidQuantityError{line_index});
}

Error newRefundWholeUnitsError(int line_index, std::string line_name) {
  // The message is built before the argument of WithDetail is evaluated, so the name is still
  // whole when it is quoted and can then be moved.
  return Error(fmt::format("line {}: {} is sold by the unit", line_index + 1, Quote(line_name)))
      .WithDetail(refundWholeUnitsError{line_index, std::move(line_name)});
}

Error newRefundTooLittleError(int line_index, std::string line_name) {
  return Error(fmt::format("line {}: {}: too little to come to anything at its price", line_index + 1,
                           Quote(line_name)))
      .WithDetail(refundTooLittleError{line_index, std::move(line_name)});
}

Error newRefundQuantityExceedsRemainingError(std::string line_name, double remaining) {
  char qty[64];
  std::snprintf(qty, sizeof qty, "%.3g", remaining);
  return Error(fmt::format("line {}: only {} left to refund", Quote(line_name), qty))
      .WithDetail(refundQuantityExceedsRemainingError{std::move(line_name), remaining});
}

namespace {

// The state from this till's own returns as q reads them, with others (the
// returns beyond them) and held (the lines of the pending holds) read
// beside them.
Result<refundGuardState> guardStateOf(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                      std::span<const sales::SaleDetail> others,
                                      std::span<const std::vector<sales::SaleDetailLine>> held) {
  sales::RefundsRepo repo;
  refundGuardState gs;
  auto qty = repo.ReturnedQuantities(ctx, q, sale_id);
  if (!qty) return Fail(qty.error());
  gs.ReturnedQty = std::move(*qty);
  auto service = repo.RefundedServiceChargeTotal(ctx, q, sale_id);
  if (!service) return Fail(service.error());
  gs.RefundedServiceCharge = *service;
  auto charges = repo.RefundedChargeTotalsByKey(ctx, q, sale_id);
  if (!charges) return Fail(charges.error());
  gs.RefundedCharges = std::move(*charges);
  auto by_key = repo.ReturnedLineDiscounts(ctx, q, sale_id);
  if (!by_key) return Fail(by_key.error());
  gs.ReturnedDiscountByKey = std::move(*by_key);
  auto by_line = repo.ReturnedLineDiscountsByOriginalLine(ctx, q, sale_id);
  if (!by_line) return Fail(by_line.error());
  gs.ReturnedDiscountByLine = std::move(*by_line);
  auto qty_by_line = repo.ReturnedQuantitiesByOriginalLine(ctx, q, sale_id);
  if (!qty_by_line) return Fail(qty_by_line.error());
  gs.ReturnedQtyByLine = std::move(*qty_by_line);
  auto totals = repo.ReturnedSaleTotals(ctx, q, sale_id);
  if (!totals) return Fail(totals.error());
  gs.RefundedSaleDiscount = totals->SaleDiscount;
  // What other tills gave back, or are giving back now, counts in the pools
  // of its keys: their lines name the lines of their own copy of the sale.
  for (const auto& r : others) {
    for (const auto& l : r.Lines) {
      const std::string key = lineKey(l);
      gs.ReturnedQty[key] += l.Qty;
      gs.ReturnedDiscountByKey[key] += l.LineDiscount;
    }
    gs.RefundedServiceCharge += r.ServiceCharge;
    for (const auto& c : r.Charges) gs.RefundedCharges[c.Key] += c.Amount;
    gs.RefundedSaleDiscount += r.DiscountTotal;
  }
  // Held quantities get a map of their own. The limits in refundLinesFromTyped read ReturnedQty,
  // not this map.
  for (const auto& lines : held) {
    for (const auto& l : lines) gs.HeldQty[lineKey(l)] += l.Qty;
  }
  // These are the lines of which a part unit may go back without clearing the line.
  auto weighed = sales::SaleDetailRepo().WeighedLineIDs(ctx, q, sale_id);
  if (!weighed) return Fail(weighed.error());
  gs.WeighedLines = std::move(*weighed);
  return gs;
}

}  // namespace

// except_hold names a hold to leave out, so that a refund made from a hold is not limited by that
// same hold. When it is empty, every pending hold counts.
Result<refundGuardState> loadRefundGuardState(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                              std::string_view except_hold) {
  auto others = ReturnsBeyondOwnOf(ctx, q, sale_id, except_hold);
  if (!others) return Fail(others.error());
  auto pending = sales::RefundHoldsRepo().PendingOf(ctx, q, sale_id);
  if (!pending) return Fail(pending.error());
  std::vector<std::vector<sales::SaleDetailLine>> held;
  for (const auto& h : *pending) {
    if (except_hold.empty() || h.ID != except_hold) held.push_back(h.Lines);
  }
  return guardStateOf(ctx, q, sale_id, *others, held);
}

// held_as is the hold this refund was made under, or empty. Its own lines are kept out of the
// counts, and its place is read for priceRefund to use later.
Result<refundReading> readRefund(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                 std::string_view held_as) {
  // One read scope covers all the queries, so status, returns, holds and legs describe the same
  // moment. Each query must go through the scope, not q.
  auto scope = db::TxScope::BeginRead(ctx, q);
  if (!scope) return Fail(scope.error());
  refundReading out;
  auto status = sales::SalesRepo().SaleStatus(ctx, *scope, sale_id);
  if (!status) return Fail(status.error());
  out.Status = std::move(*status);
  // For any other status the rest of the reading stays at its defaults, so a caller has to look at
  // Status before using the guard state.
  if (out.Status != "completed") return out;
  auto counted = ReadCountedReturns(ctx, *scope, sale_id);
  if (!counted) return Fail(counted.error());
  out.Counted = std::move(*counted);
  if (!held_as.empty()) {
    auto place = sales::RefundHoldsRepo().SeqOf(ctx, *scope, held_as);
    if (!place) return Fail(place.error());
    out.HeldPlace = *place;
  }
  // The held lines come from the entries just read, not from a second query, so they agree with
  // out.Counted.
  std::vector<std::vector<sales::SaleDetailLine>> held;
  for (const auto& e : out.Counted.Entries) {
    if (e.Kind == CountedReturns::From::kHeld && e.Return.ID != held_as) held.push_back(e.Return.Lines);
  }
  auto gs = guardStateOf(ctx, *scope, sale_id, out.Counted.BeyondOwn(held_as), held);
  if (!gs) return Fail(gs.error());
  out.Guard = std::move(*gs);
  auto by_leg = sales::RefundLegsRepo().RefundedByLeg(ctx, *scope, sale_id);
  if (!by_leg) return Fail(by_leg.error());
  out.RefundedByLeg = std::move(*by_leg);
  return out;
}

bool saleTaxInclusive(const sales::SaleDetail& sale) { return StoredPricesIncludeTax(sale); }

// The same pools that the typed quantities are checked against, given in units instead of
// thousandths.
std::map<std::string, double> refundLinePool(const std::vector<sales::SaleDetailLine>& lines,
                                             const std::map<std::string, double>& returned_by_key) {
  std::map<std::string, double> out;
  for (const auto& [key, qty] : poolOf(lines, returned_by_key)) out[key] = QtyOfThousandths(qty);
  return out;
}

std::vector<refundLineView> refundableLines(const std::map<std::string, double>& returned_by_key,
                                            const std::map<std::string, double>& returned_by_line,
                                            const sales::SaleDetail& sale) {
  auto pool = poolOf(sale.Lines, returned_by_key);
  std::vector<refundLineView> out;
  out.reserve(sale.Lines.size());
  for (size_t i = 0; i < sale.Lines.size(); ++i) {
    const auto& l = sale.Lines[i];
    const std::string key = lineKey(l);
    // Counted in thousandths, what is left is what a person types: 1.235 kg
    // less 0.5 is 0.735, never 0.7350000000000001.
    const int64_t left = leftOf(l, returned_by_line, pool, key);
    // What one line shows is taken from the pool so that the next line of the key can't show it
    // again. Two lines of 2 with 3 returned by key have a pool of 1000: the first shows 1 and the
    // second 0.
    pool[key] -= left;
    out.push_back({static_cast<int>(i), l.Name, l.SKU, l.UnitPrice, l.Qty, QtyOfThousandths(left), l.OrderType});
  }
  return out;
}

// typed_qty is matched to the sale's lines by position, the index refundableLines gives out. The
// discount maps in gs are raised by this refund's shares, even if a later line then fails, so gs
// has to be loaded afresh for another attempt.
Result<refundLines> refundLinesFromTyped(refundGuardState& gs, std::string_view location_id, bool tax_inclusive,
                                         const sales::SaleDetail& sale, std::span<const std::string> typed_qty) {
  int64_t sale_gross = 0, sale_net = 0;
  std::map<std::string, keyFacts> keys;
  // The sale's goods as the sale engine prices a return's part of them
  // (PriceReturn): an item at a price and a rate, eat-in and takeaway alike;
  // and the goods of each refund line key.
  std::map<goodsKey, goodsFacts> goods;
  std::map<std::string, goodsKey> goods_of;
  for (const auto& l : sale.Lines) {
    const int64_t sold = QtyThousandths(l.Qty);
    sale_gross += grossTruncated(l.UnitPrice, sold);
    sale_net += netWeight(grossRounded(l.UnitPrice, l.Qty) - l.LineDiscount, l.TaxRateBP, tax_inclusive);
    auto& k = keys[lineKey(l)];
    k.sold += sold;
    k.discount += l.LineDiscount;
    const goodsKey gk{ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice), l.TaxRateBP};
    goods[gk].sold += sold;
    goods[gk].gross += grossRounded(l.UnitPrice, l.Qty);
    goods_of.try_emplace(lineKey(l), gk);
    // Discounts per quantity are compared by cross-multiplying, which needs no division. 2 units
    // with 100 off and 3 with 150 off agree, as 2000 × 150 = 100 × 3000; 1 unit with 100 off and 1
    // with none do not.
    if (!k.first) {
      k.first = &l;
    } else if (static_cast<__int128>(QtyThousandths(k.first->Qty)) * l.LineDiscount !=
               static_cast<__int128>(k.first->LineDiscount) * sold) {
      k.uniform = false;
    }
  }
  auto pool = poolOf(sale.Lines, gs.ReturnedQty);
  // Each key adds what it has had returned to its goods, so takeaway returns count when eat-in
  // goods at the same price and rate are priced.
  for (const auto& [key, k] : keys) goods[goods_of[key]].back += std::clamp<int64_t>(k.sold - pool[key], 0, k.sold);

  refundLines out;
  for (size_t i = 0; i < sale.Lines.size(); ++i) {
    const auto& l = sale.Lines[i];
    std::string_view typed = i < typed_qty.size() ? TrimSpace(typed_qty[i]) : std::string_view();
    // Blank, a plain 0 or no entry at all means nothing of this line goes back. 0.0 is not skipped
    // and is refused below as not above 0.
    if (typed.empty() || typed == "0") continue;
    auto typed_as = parseQuantity(typed);
    // Written as not above 0 so that NaN, for which every comparison is false, is refused too.
    if (!typed_as || !(*typed_as > 0) || std::isinf(*typed_as)) {
      return Fail(newRefundInvalidQuantityError(static_cast<int>(i)));
    }
    // Read in thousandths: anything finer (0.0005 kg, 1.0004) is no quantity.
    const auto exact = sales::ExactQtyThousandths(*typed_as);
    if (!exact || *exact <= 0) return Fail(newRefundInvalidQuantityError(static_cast<int>(i)));
    const int64_t asked = *exact;
    const std::string key = lineKey(l);
    // The pool has already been lowered by earlier lines of this same request, so two lines of one
    // key can't together take more than is left.
    const int64_t left = leftOf(l, gs.ReturnedQtyByLine, pool, key);
    if (asked > left) return Fail(newRefundQuantityExceedsRemainingError(l.Name, QtyOfThousandths(left)));
    // A line not sold by weight gives back whole units, unless the part is all that is left: with
    // 1.5 left, 1.5 or 1 may go back but 0.5 may not.
    if (asked % sales::kQtyThousandthsPerUnit != 0 && asked != left && !gs.WeighedLines.contains(l.ID)) {
      return Fail(newRefundWholeUnitsError(static_cast<int>(i), l.Name));
    }
    const double qty = QtyOfThousandths(asked);
    const keyFacts& k = keys[key];
    // What the line gives back at the shelf, as the sale engine prices the
    // part: what the sale's lines round all of its goods that are back with
    // it to, less what they round those back before it to.
    goodsFacts& g = goods[goods_of[key]];
    // As a difference of two running totals, the parts add up: 1 unit and then 2 more give just
    // what 3 at once would.
    const int64_t gross = ShelfGrossDue(l.UnitPrice, g.sold, g.gross, g.back + asked) -
                          ShelfGrossDue(l.UnitPrice, g.sold, g.gross, g.back);
    // A return of nothing for goods that cost something gives nothing back
    // and takes the goods off the sale all the same; all that is left of a
    // line may go back whatever it comes to, so that it can be cleared.
    if (l.UnitPrice > 0 && asked != left && gross <= 0) {
      return Fail(newRefundTooLittleError(static_cast<int>(i), l.Name));
    }
    // Has to come before the share is worked out, because taken is read there as sold less the
    // pool and must include this line.
    pool[key] -= asked;
    g.back += asked;

    int64_t share = 0;
    // With an even discount the share goes by key, which also counts what other tills returned.
    // For 3 units with 100 off, one at a time, the due amounts are 33, 66 and 100, so the shares
    // are 33, 33 and 34.
    if (k.sold > 0 && k.uniform) {
      const int64_t taken = k.sold - pool[key];
      const int64_t due = taken >= k.sold ? k.discount : mulDivTrunc(k.discount, taken, k.sold);
      share = due - valueOr0(gs.ReturnedDiscountByKey, key);
    } else if (const int64_t line_qty = QtyThousandths(l.Qty); line_qty > 0) {
      // With uneven discounts each line keeps to its own: a line without a discount gives no
      // share, even if another line of its key has one. The returned count need not be raised, as
      // the loop meets each line once.
      const int64_t taken = thousandthsOr0(gs.ReturnedQtyByLine, l.ID) + asked;
      const int64_t due = taken >= line_qty ? l.LineDiscount : mulDivTrunc(l.LineDiscount, taken, line_qty);
      share = due - valueOr0(gs.ReturnedDiscountByLine, l.ID);
    }
    // The share can't fall below 0 when more than the due amount was given before, nor exceed what
    // the line itself gives back.
    share = std::clamp<int64_t>(share, 0, std::max<int64_t>(gross, 0));
    // Both maps are raised whichever way the share was found: later lines of the key read the
    // first, and so does the net weight of what was taken.
    gs.ReturnedDiscountByKey[key] += share;
    gs.ReturnedDiscountByLine[l.ID] += share;

    SaleLineInput in;
    in.ItemID = l.ItemID;
    in.VariantID = l.VariantID;
    in.SKU = l.SKU;
    in.Name = l.Name;
    in.UnitPrice = money::Money::FromMinor(l.UnitPrice);
    in.TaxRateBasisPoints = l.TaxRateBP;
    in.OrderType = l.OrderType;
    in.Qty = qty;
    in.LineDiscount = money::Money::FromMinor(share);
    in.LocationID = std::string(location_id);
    in.RefundOfLineID = l.ID;
    out.Lines.push_back(std::move(in));

  }
  // With nothing typed, no discount or charges are worked out either, even if some of them are
  // still open.
  if (out.Lines.empty()) return out;

  // What all refunds of the sale have taken back once this one is made.
  refundProgress progress{.complete = true};
  int64_t taken_gross = 0, taken_net = 0;
  for (const auto& [key, k] : keys) {
    const int64_t left = pool[key];
    // A single key with something left makes the refund a partial one.
    if (k.sold > 0 && left > 0) progress.complete = false;
    const int64_t taken = std::clamp<int64_t>(k.sold - left, 0, std::max<int64_t>(k.sold, 0));
    const int64_t unit = k.first->UnitPrice;
    // These sums cover everything taken since the first refund, not this refund alone. The
    // discount by key already includes the shares given above, so this loop has to follow the one
    // that builds the lines.
    taken_gross += grossTruncated(unit, taken);
    taken_net += netWeight(grossRounded(unit, QtyOfThousandths(taken)) - valueOr0(gs.ReturnedDiscountByKey, key),
                           k.first->TaxRateBP, tax_inclusive);
  }

  if (sale.DiscountTotal > 0 && sale_gross > 0) {
    // With 300 off a sale of 2000 and 700 taken so far, 300 × 700 ÷ 2000 = 105 is due; if 50 was
    // given before, this refund carries 55. The refund that completes the return takes all that is
    // still open.
    const int64_t due = progress.complete
                            ? sale.DiscountTotal
                            : std::min(sale.DiscountTotal, mulDivTrunc(sale.DiscountTotal, taken_gross, sale_gross));
    out.DiscountShare = std::max<int64_t>(0, due - gs.RefundedSaleDiscount);
  }
  // Without a net value on either side the gross amounts serve as weights. Both are replaced
  // together, since only their ratio counts. If the sale's gross is 0 too, both become 0 and
  // refundCharges returns nothing.
  if (sale_net <= 0 || taken_net <= 0) {
    if (sale_gross > 0) {
      sale_net = sale_gross;
      taken_net = taken_gross;
    } else {
      sale_net = taken_net = 0;
    }
  }
  progress.taken_weight = taken_net;
  progress.sale_weight = sale_net;
  out.Charges = refundCharges(gs, progress, sale);
  return out;
}

// headroom is the part of the sale's whole service charge not yet refunded. It caps the charges
// given here together, whatever the shares come to.
std::vector<ChargeInput> refundCharges(const refundGuardState& gs, const refundProgress& progress,
                                            const sales::SaleDetail& sale) {
  std::vector<ChargeInput> out;
  int64_t headroom = sale.ServiceCharge - gs.RefundedServiceCharge;
  if (progress.sale_weight <= 0 || sale.ServiceCharge <= 0 || headroom <= 0) return out;
  // A charge's share of everything taken so far; all of it once nothing is left.
  auto dueSoFar = [&](int64_t amount) {
    // With 700 of a weight of 2000 taken, a charge of 250 has 700 × 250 ÷ 2000 = 87 due. The min
    // holds the result to the charge itself if the taken weight exceeds the sale's.
    if (progress.complete) return amount;
    return std::min(amount, mulDivTrunc(progress.taken_weight, amount, progress.sale_weight));
  };
  // A sale that lists no separate charges gives its service charge back as one charge under the
  // general key.
  if (sale.Charges.empty()) {
    const int64_t amount = std::min(headroom, dueSoFar(sale.ServiceCharge) - gs.RefundedServiceCharge);
    if (amount > 0) {
      out.push_back({kServiceChargeKey, "", money::Money::FromMinor(amount), sale.ServiceChargeTaxBasisBP,
                     kChargeBaseNetLines});
    }
    return out;
  }
  // Refunded charges are known per key, so charges that share a key are summed. With two of 100
  // and 50 and half the sale taken, the first gives 50; then 75 is due with 50 taken, so the
  // second gives 25.
  std::map<std::string, int64_t> due, taken;
  for (const auto& c : sale.Charges) {
    due[c.Key] += dueSoFar(c.Amount);
    const int64_t amount =
        std::min(due[c.Key] - valueOr0(gs.RefundedCharges, c.Key) - taken[c.Key], headroom);
    if (amount <= 0) continue;
    out.push_back({c.Key, c.Label, money::Money::FromMinor(amount), c.TaxBasisBP, c.Base});
    taken[c.Key] += amount;
    headroom -= amount;
  }
  return out;
}

// SaleID and Payments are left unset; both forms of priceRefund fill in the ID from held_as.
SaleInput refundReturnInput(const sales::SaleDetail& sale, const refundLines& built, bool tax_inclusive) {
  SaleInput in;
  in.SaleType = "return";
  in.OriginalSaleID = sale.ID;
  in.Currency = sale.Currency;
  in.TaxInclusive = tax_inclusive;
  in.Discount = money::Money::FromMinor(built.DiscountShare);
  in.Charges = built.Charges;
  in.Lines = built.Lines;
  return in;
}

// This form hands the querier on to the pricing; the other prices from a reading already made and
// touches no database.
Result<SaleTotals> priceRefund(const Context& ctx, db::Querier& q, const sales::SaleDetail& sale,
                               const refundLines& built, bool tax_inclusive, std::string_view held_as) {
  SaleInput in = refundReturnInput(sale, built, tax_inclusive);
  in.SaleID = std::string(held_as);
  return PriceToStore(ctx, q, in);
}

// held_as should be the one given to readRefund, because HeldPlace was read for that hold. The
// reading must be of a completed sale, as otherwise Counted was not filled.
Result<SaleTotals> priceRefund(const sales::SaleDetail& sale, const refundLines& built, bool tax_inclusive,
                               const refundReading& read, std::string_view held_as) {
  SaleInput in = refundReturnInput(sale, built, tax_inclusive);
  in.SaleID = std::string(held_as);
  return PriceReturnOf(in, sale, read.Counted, read.HeldPlace);
}

}  // namespace cv::pos
