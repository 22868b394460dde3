#pragma once
// A basket's totals: line totals, subtotal, the sale discount as applied,
// tax, charges and the amount to pay. The basket is priced as the sale it
// would become, by the one pricing of a sale (PriceSale, sales.h), which the
// tender and the stored sale use too: what the screen shows is what is asked
// and what is booked. It works on a by-value copy of the basket's state, so
// a basket can compute outside its lock while a plug-in asker answers
// (service.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/money/money.h"
#include "internal/pos/basket.h"
#include "internal/pos/plugin_asks.h"
#include "internal/pos/tax.h"

namespace cv::pos {

using money::Money;

// A line discount refused because it is negative or above the line's gross.
// The refusal's error carries this as its detail (cv::As).
struct LineDiscountTooLargeError {
  std::string LineKey;
  Money Limit;  // the largest discount the line allows: its gross
};

inline constexpr std::string_view kDiscountAmount = "amount";
inline constexpr std::string_view kDiscountPercent = "percent";

// The copy of a basket one computation works on.
struct TotalsInput {
  std::vector<BasketLine> Lines;  // each copy's LineTotal is written
  Config Cfg;
  std::string OrderType;
  std::string DiscountType;  // "amount", "percent" or empty
  Money DiscountValue;
  int64_t DiscountPercentBP = 0;
  std::string CustomerID;
  std::string CustomerName;
  std::string TableID;
  std::string TableLabel;
  std::shared_ptr<TaxRateAsker> TaxAsker;          // may be null
  std::shared_ptr<ChargePolicyAsker> ChargeAsker;  // may be null
};

struct Totals {
  Money Subtotal;
  Money Discount;
  Money Tax;
  Money ServiceCharge;
  Money Total;
  // The charges built, and the sale's bands with the discount spread over
  // them and the charges' tax added, as a receipt of the basket shows them.
  std::vector<ChargeInput> Charges;
  std::vector<VATBand> Bands;
  bool operator==(const Totals&) const = default;
};

struct LineTaxRate {
  int64_t RateBP = 0;
  bool Broken = false;
};

// The rate of a line: a plug-in's answer; else the line's own rate when it has
// a tax code (0 included) or a rate above 0; else the default rate.
LineTaxRate EffectiveRate(TaxRateAsker* asker, const BasketLine& line, int64_t default_rate_bp);

// The totals of the input; writes each input line's LineTotal. Never fails:
// a missing asker or answer falls back to the lines' own rates and to the
// configured service charge alone. The sale discount is taken off the goods
// alone, at most what they come to (SaleDiscountTaken).
Totals ComputeTotals(TotalsInput& in);

// The refusal of a line discount for a new quantity: none for quantity 0 or a
// gift-voucher line, else a LineDiscountTooLargeError when the discount is
// negative or above the gross at that quantity (or above the one bound on
// amounts, money::kMaxAmountMinor, which is then the limit).
Status CheckLineDiscount(Money discount, double qty, const BasketLine& line);

}  // namespace cv::pos
