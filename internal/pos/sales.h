#pragma once
// Sale completion: the single writer of sales. Every completed sale and every
// refund (a sale of type "return"), from the till, the kiosk, the refund
// screen or another till's replay, reaches the database through CompleteSale:
// checked whole before any write, totalled here (totals handed in are never
// trusted), then written in one transaction with its receipt number, so a
// failure anywhere leaves nothing behind.
//
// CompleteSale holds no state and no lock of its own; it may be called from
// any number of requests at once, the database's single writer ordering the
// transactions.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/money/money.h"
#include "internal/pos/basket.h"
#include "internal/pos/charges.h"
#include "internal/pos/tax.h"
#include "internal/sales/sale_rows.h"

namespace cv::db {
class DB;
class Querier;
class Tx;
}

namespace cv::pos {

using money::Money;

extern const Error ErrDuplicateVoucherPayment;  // "the same voucher cannot be redeemed twice in one sale"
extern const Error ErrVoucherRedemptionExceedsDue;  // "voucher redemption exceeds the amount the sale still needs"
// A payment leg that cannot be taken as sent (a method missing, an amount,
// change or tip out of place): wrapped by each such refusal of the legs.
extern const Error ErrInvalidPayment;  // "invalid payment"
// A voucher number on a leg whose method is not the voucher payment; wraps
// ErrInvalidPayment too.
extern const Error ErrVoucherIDNotVoucherPayment;  // "voucher_id requires the voucher payment method"

// A sale can issue at most this many vouchers, each of at most this amount.
inline constexpr int kMaxVoucherIssuesPerSale = 50;
inline constexpr int64_t kMaxVoucherIssueMinor = 100000000;
// The permission that lets the signed-in user record a sale for another
// cashier.
inline constexpr std::string_view kSellForOtherCashierAction = "worker_allocation";

struct SaleLineInput {
  // Exactly one of the two; a line with both is reduced to its variant.
  std::string ItemID;
  std::string VariantID;
  std::string SKU;
  std::string Barcode;
  std::string Name;
  double Qty = 0;  // above 0, for returns too
  Money UnitPrice;
  int64_t TaxRateBasisPoints = 0;
  Money LineDiscount;
  std::string LocationID;  // required
  std::vector<SelectedModifier> Modifiers;
  std::string OrderType;  // "takeaway" or eat-in (empty)
  std::string RefundOfLineID;
};

// JSON keys are in the comments; "omitempty" ones are left out when empty.
struct PaymentInput {
  std::string MethodID;  // "method_id"
  Money Amount;          // "amount"
  std::string Currency;  // "currency", omitempty; empty or the sale's currency
  std::string Reference;  // "reference", omitempty
  Money ChangeGiven;      // "change_given"
  Money TipAmount;        // "tip_amount"
  std::string TipRecipient;  // "tip_recipient", omitempty: "employee" (stored for empty) or "business"
  std::string MaskedPAN;     // "masked_pan", omitempty: at most 4 digits visible
  std::string AuthCode;      // "auth_code", omitempty
  std::string TerminalID;    // "terminal_id", omitempty
  std::string TraceID;       // "trace_id", omitempty
  // Card reader data of the tender only; not written.
  std::string ReaderRowID;
  std::string ReaderRef;
  std::string ReaderKind;
  std::string VoucherID;  // "voucher_id", omitempty: method "voucher" only
  // The main till already approved this redemption; not written.
  bool VoucherPreauthorized = false;
};

struct VoucherIssueInput {
  std::string VoucherID;  // new: drawn when empty; top-up: required
  std::string HolderLabel;
  Money Amount;  // 1 … kMaxVoucherIssueMinor
  std::string Purpose;  // "", "multi_purpose" or "single_purpose"
  int64_t VATRateBasisPoints = 0;  // single-purpose only
  bool TopUp = false;
};

// One sale to write. CompleteSale works on its own copy and writes back into
// the caller's lists only: the trimmed or drawn voucher numbers and holder
// labels, the trimmed voucher ids of payments, the lines' normalised order
// types and the emptied item id of variant lines (the tender prints the
// vouchers it sold from them). The other fields stay as the caller set them.
struct SaleInput {
  std::string SaleType;  // "sale" (also for empty) or "return"
  std::string SaleID;    // drawn when empty
  std::string RegisterID;
  std::string CashierID;  // a cashier other than ActorID must be allowed for it
  std::string CustomerID;
  std::string Currency;  // "GBP" when empty
  bool TaxInclusive = false;
  Money Discount;  // of the whole sale
  std::vector<ChargeInput> Charges;
  std::string OrderType;
  std::string TableID;
  std::vector<SaleLineInput> Lines;
  std::vector<PaymentInput> Payments;
  std::string OriginalSaleID;  // of a return
  // Of a return: what goes back to each payment leg of the refunded sale,
  // recorded with the return (and refused with it beyond what a leg took).
  std::vector<sales::RefundLegRefund> RefundLegs;
  std::string Note;
  std::string ReceiptNo;  // drawn when empty
  std::string DisplayNo;  // drawn when empty
  std::string TillID;     // empty for this till's own sales
  std::string CreatedAt;  // the completion time when empty
  // The signed-in user (a replay: the sale's cashier); required.
  std::string ActorID;
  bool AllowNegativeInventory = false;
  // Another till already took the sale's voucher legs (a sale replayed
  // here): taken whole, a voucher never below zero (RedemptionCheck).
  bool VouchersPreauthorized = false;
  bool ForceVoucherTopUps = false;
  bool IgnoreTips = false;
  bool Offline = false;
  std::string HeldSaleID;  // carried for the tender; not read here
  std::vector<VoucherIssueInput> VoucherIssues;
  std::vector<AgeCheck> AgeChecks;

  Money ChargesTotal() const;
};

// The sale's own totals, computed from its lines, vouchers and charges.
struct SaleTotals {
  Money Subtotal;
  Money TaxTotal;
  Money ChargesTotal;
  Money VoucherIssueTotal;
  Money Total;
  // The sale discount as the sale takes it: the one asked for, but on a
  // return the share that makes its parts pay back what the sale took
  // (PriceReturn).
  Money Discount;
  // Per rate, ascending, the sale discount spread over them and the charges
  // added: the bands the sale is stored, printed and signed with.
  std::vector<VATBand> Bands;
  // The charges' part of those bands.
  std::vector<ServiceChargeTaxBand> ChargeBands;
  // A return's charges as PriceReturn gives them back, which it is stored
  // with in place of its input's; unset for a sale, whose charges are its own.
  std::optional<std::vector<ChargeInput>> Charges;
  // A return's lines at the shelf as PriceReturn gives them back, one per
  // line of its input, which its lines are stored with; empty for a sale,
  // whose lines cost their unit price times their quantity.
  std::vector<Money> LineGross;
  bool operator==(const SaleTotals&) const = default;
};

// What a sale of in comes to: its goods, the sale discount spread over its
// tax bands, its charges and their tax, the vouchers it sells, and the amount
// due. The one pricing of a sale: the basket's totals on the screen
// (ComputeTotals), the tender's amount due and CompleteSale's stored figures
// all come from it, so what is shown, what is taken and what is booked never
// differ by a minor unit. The sale discount is the one asked for, taken off
// the goods alone and never beyond them (SaleDiscountTaken): vouchers sold
// are never discounted. Vouchers redeemed are payments of that amount, not
// part of it. Refuses lines and voucher issues CompleteSale would refuse.
// A return of a stored sale is priced by PriceReturn (returns.h).
Result<SaleTotals> PriceSale(const SaleInput& in);
// PriceSale with each line at the shelf for line_gross[i] in place of its
// unit price times its quantity (empty: every line at that), kept in the
// totals' LineGross: a return's part of weighed goods gives back what the
// sale's line rounds to for all that has come back, less what came back
// before (PriceReturn).
Result<SaleTotals> PriceSale(const SaleInput& in, std::span<const Money> line_gross);
// PriceSale with the sale discount taken per rate as given (in's own
// Discount is not read) and each charge without a tax basis of its own at
// the rates given for it (charges_at[i] for in.Charges[i]; an empty entry
// apportions it as a sale's): what a return takes back at each of its rates,
// no more discount than its goods there come to.
Result<SaleTotals> PriceSaleWithRateShares(const SaleInput& in, std::span<const RateAmount> discounts,
                                           std::span<const std::vector<RateAmount>> charges_at,
                                           std::span<const Money> line_gross = {});
// The sale discount in takes: the one asked for, at most what its lines come
// to after their own discounts, never below 0.
Money SaleDiscountTaken(const SaleInput& in);

// How the shop charges on a sale's discounted goods.
struct ChargeRule {
  int64_t ServiceChargeRateBP = 0;
  bool Forbidden = false;              // the country forbids service charges
  std::optional<ChargePolicy> Policy;  // a plug-in's charge policy, when one answered
};
// Whether the sale keeps within the one bound on amounts
// (money::kMaxAmountMinor): each line's unit price and discount, the sale
// discount asked, each charge, and what the sale comes to (subtotal,
// vouchers sold, total); the refusal names the amount, wrapping
// money::ErrAmountOutOfRange. CompleteSale refuses beyond it, whoever sends
// the sale (a tender, a refund, another till's replay).
Status CheckSaleWithinBound(const SaleInput& in, const SaleTotals& totals);

// The charges of a sale of in's lines less the sale discount they take, by
// rule (BuildCharges).
std::vector<ChargeInput> SaleCharges(const SaleInput& in, const ChargeRule& rule);
// The same for goods (what the lines come to after their own discounts) and
// the sale discount asked.
std::vector<ChargeInput> SaleCharges(Money goods, Money discount, const ChargeRule& rule);

// A basket line as a sale line at the tax rate, taken from the location's stock.
SaleLineInput SaleLineOf(const BasketLine& l, int64_t rate_bp, std::string_view location);

// Answers the sale id (the given one or the drawn one).
Result<std::string> CompleteSale(const Context& ctx, db::DB& db, SaleInput& in);
// What a caller writes with the sale: run in the sale's transaction once its
// rows are in, with the sale's id, so both reach the disk in one commit; a
// failure undoes the sale too. Run again when the write is tried again.
using WithSale = std::function<Status(db::Tx& tx, const std::string& sale_id)>;
Result<std::string> CompleteSale(const Context& ctx, db::DB& db, SaleInput& in, const WithSale& with_sale);
// The money checks of CompleteSale alone (totals and cover), for the tender
// to refuse before any card is charged.
Status CheckPaymentCoverage(const SaleInput& in);
// The stock rule of CompleteSale for in's lines against the balances as q
// reads them now: the refusal CompleteSale would give (with its
// stock::StockShortfall detail), for the tender to refuse before any card is
// charged. Nothing while in allows negative stock. CompleteSale checks again
// inside its own transaction.
Status CheckSaleStockNow(const Context& ctx, db::Querier& q, const SaleInput& in);
// "payments %d and %d: voucher %q: ..." wrapping ErrDuplicateVoucherPayment
// when two payments name one voucher (blanks trimmed, empty ids ignored).
Status DuplicateVoucherPaymentError(const std::vector<PaymentInput>& payments);

// One charge tax line per line: its rate and its net (gross less discount).
std::vector<ChargeTaxLine> ChargeTaxLinesFromSale(const std::vector<SaleLineInput>& lines);

// --- Parts shared with tests -------------------------------------------------------

Result<Money> netPayments(const std::vector<PaymentInput>& payments, Money total, bool ignore_tips);
Status checkCoverage(const std::vector<PaymentInput>& payments, Money total, bool ignore_tips);
std::string deriveTenderType(const std::vector<PaymentInput>& payments);
Status validateMaskedPAN(std::string_view pan);

}  // namespace cv::pos
