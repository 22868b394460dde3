#pragma once
// The tax arithmetic of the whole system: the tax of an amount at a rate, the
// line-discount bound, the spreading of a charge's tax over a sale's rates and
// the per-rate tax bands of a sale with its sale discount spread over them.
// Every screen, report and document that shows a tax figure computes it here,
// so a figure reads the same wherever it appears.
//
// Pure functions over their arguments, safe from any thread. Amounts are
// signed minor units, rates basis points (10000 = 100 %); "inclusive" means
// prices include tax. Division truncates toward zero; products are formed in
// 128 bits, so no amount a till can hold overflows on the way.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/money/money.h"

namespace cv::pos {

using money::Money;

struct ChargeInput;

// One taxed amount of a sale: a goods line, or a single-purpose voucher whose
// tax is due when it is sold.
struct VATLine {
  int64_t RateBP = 0;
  int64_t LineTotal = 0;  // the amount with its tax
  int64_t TaxAmount = 0;
  bool SinglePurposeVoucher = false;
  bool operator==(const VATLine&) const = default;
};

struct VATBand {
  int64_t RateBP = 0;
  int64_t Net = 0;
  int64_t Tax = 0;
  int64_t Gross = 0;
  bool operator==(const VATBand&) const = default;
};

// An amount at one rate over which the tax of a charge is spread.
struct ChargeTaxLine {
  int64_t RateBP = 0;
  Money Net;
  bool operator==(const ChargeTaxLine&) const = default;
};

// The part of a charge taxed at one rate.
struct ServiceChargeTaxBand {
  int64_t RateBP = 0;
  Money Amount;
  Money Tax;
  bool operator==(const ServiceChargeTaxBand&) const = default;
};

struct TaxAndTotal {
  Money Tax;
  Money Total;  // the amount with its tax
  bool operator==(const TaxAndTotal&) const = default;
};

// The tax in an amount (inclusive) or on top of it (exclusive), rounded half
// up on the net: 1200 at 2000 inclusive is 200, 1000 at 2000 exclusive is 200
// with a total of 1200. A rate below 1 or an amount of 0 gives no tax.
TaxAndTotal ComputeTaxBasisPoints(Money amount, int64_t rate_bp, bool inclusive);

// Whether a line discount is out of bounds: negative, or above the line's
// gross (unit price times quantity, halves away from zero).
bool LineDiscountExceeds(Money unit_price, Money discount, double qty);

// The share of an amount that carries a charge's tax: the net of a non-negative
// amount (0 for a negative one).
Money TrueNetWeight(Money amount, int64_t rate_bp, bool inclusive);

// The tax of one charge. A tax basis above 0 taxes the whole charge at that
// rate; otherwise the charge is split over the rates of the lines by their
// net, rates ascending, the last rate taking what rounding leaves. No bands
// for an amount not above 0 or, without a basis, for no lines.
std::vector<ServiceChargeTaxBand> ApportionServiceChargeTax(Money amount, std::span<const ChargeTaxLine> lines,
                                                            bool inclusive, int64_t tax_basis_bp);
// Every charge apportioned and summed per rate, rates ascending.
std::vector<ServiceChargeTaxBand> ApportionChargesTax(std::span<const ChargeInput> charges,
                                                      std::span<const ChargeTaxLine> lines, bool inclusive);
Money ChargesTax(std::span<const ChargeInput> charges, std::span<const ChargeTaxLine> lines, bool inclusive);

// How a band's tax follows a sale discount when prices include tax: the tax
// of what the band's goods now cost, rounded as ComputeTaxBasisPoints rounds
// any amount; or, only to read again a sale stored before that rule, the
// band's net truncated (tax = gross - gross x 10000 / (10000 + rate)).
enum class DiscountedTax { kNearest, kTruncatedNet };

// The sale's bands by rate, ascending, with a sale discount spread over the
// goods rates (over every rate when the sale holds only vouchers; never more
// than the goods, so no band goes below zero) and the tax of the charges
// added at the rates they were apportioned to.
std::vector<VATBand> VATBandsForSale(std::span<const VATLine> lines, int64_t discount, bool inclusive,
                                     std::span<const ChargeInput> charges,
                                     DiscountedTax rule = DiscountedTax::kNearest);

// An amount at one rate: the part of a sale discount a rate's goods take.
struct RateAmount {
  int64_t RateBP = 0;
  int64_t Amount = 0;
  bool operator==(const RateAmount&) const = default;
};

// The sale discount each rate takes as VATBandsForSale spreads it, one entry
// per rate of the lines, ascending.
std::vector<RateAmount> SaleDiscountByRate(std::span<const VATLine> lines, int64_t discount, bool inclusive);

// The charges' tax bands as ApportionChargesTax makes them, with each charge
// that has no tax basis of its own put at the rates given for it (at[i], the
// amounts of charges[i] per rate, when not empty; they add up to its amount)
// instead of apportioned over the lines: a return gives a charge back where
// the sale put it.
std::vector<ServiceChargeTaxBand> ChargesTaxAtRates(std::span<const ChargeInput> charges,
                                                    std::span<const std::vector<RateAmount>> at,
                                                    std::span<const ChargeTaxLine> lines, bool inclusive);

// The bands of a sale whose discount is given per rate instead of spread (a
// return takes back of each band's discount what its own goods had of it),
// and what of it the goods could take: a rate gives no more than its goods
// come to, so no band goes below zero. A rate the lines do not have takes
// nothing. No charges: the caller adds their bands (AddChargeBands).
struct RateDiscountedBands {
  std::vector<VATBand> Bands;
  int64_t Taken = 0;
};
RateDiscountedBands VATBandsWithRateDiscounts(std::span<const VATLine> lines, std::span<const RateAmount> discounts,
                                              bool inclusive);

// Adds the charges' amounts and tax, as apportioned over the rates, to the
// bands of a sale; a rate without goods gets a band of its own. The bands stay
// in rate order.
void AddChargeBands(std::vector<VATBand>& bands, std::span<const ServiceChargeTaxBand> charge_bands, bool inclusive);

// One share of the discount per weight, in proportion and within each cap
// (a negative cap is 0); what rounding and the caps leave goes to the highest
// weighted positions that still have room, and any rest to the highest one
// even beyond its cap. Positions are in ascending rate order.
std::vector<int64_t> splitSaleDiscount(int64_t discount, std::span<const int64_t> weights,
                                       std::span<const int64_t> caps);

// A single-purpose voucher sold for amount at rate.
VATLine SinglePurposeVoucherVATLine(int64_t rate_bp, int64_t amount, bool inclusive);

}  // namespace cv::pos
