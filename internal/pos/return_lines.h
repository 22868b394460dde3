#pragma once
// How much of a sale may still be taken back, and what a refund is worth:
// the refundable quantity of each line across the sale's earlier returns, the
// lines of a new refund from the quantities typed for them, with their share
// of line discounts, of the sale's discount and of its charges, and the
// refund total. The refund screen reads the form and answers; these decide.
//
// Return lines are matched to the sale's lines two ways at once: by refund
// line key (item, variant, unit price, order type), so two units of an item
// come back from one pool whichever scanned line they were on, and by the
// line a return line names, which keeps each line's own discount apart.
// What the return then pays back, its tax and its bands are PriceReturn's,
// as the books store them.
// Pure functions except loadRefundGuardState and priceRefund; amounts are
// minor units, quantities doubles.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/money/money.h"
#include "internal/pos/charges.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sales.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::db {
class Querier;
}

namespace cv::pos {

// What the sale's counting returns already took back. A missing key reads
// as 0. refundLinesFromTyped moves the two discount maps on as it builds the
// lines of one refund, so later lines see what earlier ones took.
struct refundGuardState {
  std::map<std::string, double> ReturnedQty;               // per refund line key
  int64_t RefundedServiceCharge = 0;
  std::map<std::string, int64_t> RefundedCharges;          // per charge key
  std::map<std::string, int64_t> ReturnedDiscountByKey;    // per refund line key
  std::map<std::string, int64_t> ReturnedDiscountByLine;   // per original line id
  std::map<std::string, double> ReturnedQtyByLine;         // per original line id
  int64_t RefundedSaleDiscount = 0;  // of the sale's own discount
  // Of ReturnedQty, what refunds being made now hold (pending holds, on any
  // till): not given back yet, and maybe never.
  std::map<std::string, double> HeldQty;                   // per refund line key
  // The sale's lines sold by weight (by line id), which go back by the gram;
  // every other line goes back in whole units.
  std::set<std::string> WeighedLines;
};

// One row of the refund screen; Index is the line's position in the sale.
struct refundLineView {
  int Index = 0;
  std::string Name;
  std::string SKU;
  int64_t UnitPrice = 0;
  double Sold = 0;
  double Remaining = 0;
  std::string OrderType;
};

// "invalid quantity for line %d" (counted from 1).
struct refundInvalidQuantityError {
  int lineIndex = 0;
};
// "line %q: only %.3g left to refund".
struct refundQuantityExceedsRemainingError {
  std::string lineName;
  double remaining = 0;
};
// A fraction of a line sold by the unit, short of all that is left of it:
// "line %d: %q is sold by the unit".
struct refundWholeUnitsError {
  int lineIndex = 0;
  std::string lineName;
};
// So little of goods that cost something that it comes to nothing at their
// price (a gram of what costs less than five a kilo): a return of nothing
// for goods. "line %d: %q: too little to come to anything at its price".
struct refundTooLittleError {
  int lineIndex = 0;
  std::string lineName;
};
Error newRefundInvalidQuantityError(int line_index);
Error newRefundWholeUnitsError(int line_index, std::string line_name);
Error newRefundTooLittleError(int line_index, std::string line_name);
Error newRefundQuantityExceedsRemainingError(std::string line_name, double remaining);

struct refundLines {
  std::vector<SaleLineInput> Lines;
  int64_t DiscountShare = 0;  // of the sale's own discount
  std::vector<ChargeInput> Charges;
};

// How far the refunds of a sale have come once the one being built is made:
// the weight of everything they took back beside the sale's own, and whether
// nothing is left. Shares of the sale's discount and charges are due on the
// whole taken so far, less what earlier refunds took, so rounding never adds
// up across parts and the part that completes the sale gets the remainder.
// (What the parts pay back in the end, to the minor unit, PriceReturn
// settles.)
struct refundProgress {
  int64_t taken_weight = 0;
  int64_t sale_weight = 0;
  bool complete = false;
};

// The values, read in their order; the first failing look-up ends it. The
// pending hold except_hold is left out: a refund pressed again reads the
// sale as it was before its own hold.
Result<refundGuardState> loadRefundGuardState(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                              std::string_view except_hold = {});

// What a refund reads of the books before it holds its return, in one read
// transaction, so that its lines, its price and its legs are worked out over
// one state of the sale's returns, each read once: the sale's status (nothing
// else is read unless it is "completed"), the guard state, every return
// counted against the sale, the place of the refund's own hold where it holds
// one already (held_as, a refund pressed again: left out of what is counted,
// as loadRefundGuardState leaves it), and what earlier refunds sent back per
// payment leg. The hold's own transaction checks all of it again.
struct refundReading {
  std::string Status;
  refundGuardState Guard;
  CountedReturns Counted;
  std::optional<int64_t> HeldPlace;
  std::map<std::string, int64_t> RefundedByLeg;
};
Result<refundReading> readRefund(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                 std::string_view held_as = {});

// Set when the sale's tax is inside its prices: it has tax, and its total is
// its subtotal less discount plus service charge and vouchers sold; or, a
// sale discounted to nothing, its taxed lines held their tax
// (StoredPricesIncludeTax).
bool saleTaxInclusive(const sales::SaleDetail& sale);

// Quantities are read and compared in thousandths (sales/quantities.h): a
// quantity typed finer than that (0.0005, 1.0004) is no quantity.
//
// Per key, the sale's quantity less what was returned, not below 0.
std::map<std::string, double> refundLinePool(const std::vector<sales::SaleDetailLine>& lines,
                                             const std::map<std::string, double>& returned_by_key);

std::vector<refundLineView> refundableLines(const std::map<std::string, double>& returned_by_key,
                                            const std::map<std::string, double>& returned_by_line,
                                            const sales::SaleDetail& sale);

// The refund of the quantities typed for the sale's lines (typed[i] for line
// i, as typed; an absent, empty or "0" entry skips the line). Nothing
// selected is no error: no lines, no share, no charges. A line sold by the
// unit goes back in whole units, or all that is left of it at once (a half
// portion sold comes back whole); else refundWholeUnitsError. Goods that
// cost something come back only in a quantity that comes to something at
// their price, or all that is left of them; else refundTooLittleError.
Result<refundLines> refundLinesFromTyped(refundGuardState& gs, std::string_view location_id, bool tax_inclusive,
                                         const sales::SaleDetail& sale, std::span<const std::string> typed);

std::vector<ChargeInput> refundCharges(const refundGuardState& gs, const refundProgress& progress,
                                            const sales::SaleDetail& sale);

// The return of sale these lines make (its lines, sale-discount share and
// charges, nothing else), ready to price or to fill in for storing.
SaleInput refundReturnInput(const sales::SaleDetail& sale, const refundLines& built, bool tax_inclusive);

// What that return pays back, its tax and its bands, as CompleteSale will
// store them (PriceToStore over the sale and its returns as q reads
// them now). held_as: the id of the return's own hold, when it holds one
// already; it is then priced after the parts held before it, as stored.
Result<SaleTotals> priceRefund(const Context& ctx, db::Querier& q, const sales::SaleDetail& sale,
                               const refundLines& built, bool tax_inclusive, std::string_view held_as = {});
// The same over the reading of the sale's returns (readRefund, with the same
// held_as); reads nothing.
Result<SaleTotals> priceRefund(const sales::SaleDetail& sale, const refundLines& built, bool tax_inclusive,
                               const refundReading& read, std::string_view held_as = {});

}  // namespace cv::pos
