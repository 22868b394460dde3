/*
 * Works out the tax bands of a sale that is already stored. Bands kept with the sale are converted
 * and returned as they are; without them the sale's lines, discount and charges go through
 * VATBandsForSale again, and the stored tax total chooses between two roundings. Both
 * StoredSaleBands overloads take this path, one from a full sale detail and one from an end-of-day
 * row. Each must first settle whether the prices held tax, because the banding depends on it.
 */
#include "internal/pos/sale_bands.h"

#include "internal/pos/basket_line.h"
#include "internal/pos/charges.h"
#include "internal/pos/eod_tax_bands.h"

namespace cv::pos {

namespace {

int64_t storedTaxOf(std::span<const VATBand> bands) {
  int64_t sum = 0;
  for (const auto& b : bands) sum = Money::FromMinor(sum).Add(Money::FromMinor(b.Tax)).Minor();
  return sum;
}

// The rows of a sale stored before it kept its bands, banded again. A sale
// discount with tax inside the prices was once taken off a band's net
// truncated; a sale whose stored tax only that rule gives is read under it.
std::vector<VATBand> bandedAgain(std::span<const VATLine> lines, int64_t discount, bool inclusive,
                                 std::span<const ChargeInput> charges, int64_t stored_tax) {
  auto bands = VATBandsForSale(lines, discount, inclusive, charges);
  // The earlier rounding is tried only for a positive discount on prices with tax inside, and only
  // when the present rule misses the stored tax.
  if (!inclusive || discount <= 0 || storedTaxOf(bands) == stored_tax) return bands;
  auto earlier = VATBandsForSale(lines, discount, inclusive, charges, DiscountedTax::kTruncatedNet);
  // When neither rule gives the stored tax, the present rule's bands stand, so their tax can
  // differ from the sale's own total.
  return storedTaxOf(earlier) == stored_tax ? earlier : bands;
}

// The charges of a stored sale; one stored before charges had rows of their
// own carries its service charge in the header only.
std::vector<ChargeInput> storedCharges(std::span<const sales::SaleCharge> rows, int64_t service_charge,
                                       int64_t service_charge_basis_bp) {
  std::vector<ChargeInput> out;
  out.reserve(rows.size() + 1);
  for (const auto& c : rows) out.push_back({c.Key, c.Label, Money::FromMinor(c.Amount), c.TaxBasisBP, c.Base});
  // The header's charge is used only when there are no rows at all, so a service charge that has
  // its own row is not counted twice.
  if (rows.empty() && service_charge > 0) {
    out.push_back({.Key = std::string(kServiceChargeKey),
                   .Amount = Money::FromMinor(service_charge),
                   .TaxBasisBP = service_charge_basis_bp,
                   .Base = std::string(kChargeBaseNetLines)});
  }
  return out;
}

}  // namespace

bool StoredPricesIncludeTax(int64_t tax_total, int64_t total, int64_t subtotal, int64_t discount_total,
                            int64_t charges, int64_t voucher_issue_total) {
  // With subtotal 1200, discount 200 and charges 100 the expected total is 1100. A stored total of
  // 1100 with tax 183 means tax inside; 1283 means it was added on top.
  const Money expected = Money::FromMinor(subtotal)
                             .Add(Money::FromMinor(charges))
                             .Add(Money::FromMinor(voucher_issue_total))
                             .Sub(Money::FromMinor(discount_total));
  return tax_total != 0 && expected.Minor() == total;
}

bool StoredPricesIncludeTax(const sales::SaleDetail& s) {
  if (s.TaxTotal != 0) {
    return StoredPricesIncludeTax(s.TaxTotal, s.Total, s.Subtotal, s.DiscountTotal, s.ServiceCharge,
                                  s.VoucherIssueTotal);
  }
  // Only the first line that carries tax is judged, since the loop returns there. A price of 1000
  // less a discount of 100 is 900: a line total of 900 held its tax, 1080 did not.
  for (const auto& l : s.Lines) {
    if (l.TaxAmount == 0) continue;
    const Money shelf = Money::FromMinor(l.UnitPrice).MulQty(l.Qty).Sub(Money::FromMinor(l.LineDiscount));
    return shelf.Minor() == l.LineTotal;
  }
  return false;
}

namespace {

bool storedPricesIncludeTax(const sales::SaleDetail& s) { return StoredPricesIncludeTax(s); }

}  // namespace

// The tax test comes first because StoredPricesIncludeTax is false for a sale without tax too, and
// such a sale had nothing added on top.
bool StoredTaxAddedOnTop(const sales::SaleDetail& s) { return s.TaxTotal != 0 && !storedPricesIncludeTax(s); }

// The line cannot tell by itself which way its sale was priced, so the caller passes the answer
// for the whole sale. A total of 1200 with tax 200 gives 1000 when the flag is set, else 1200.
int64_t StoredShelfLineTotal(const sales::SaleDetailLine& l, bool tax_added_on_top) {
  if (!tax_added_on_top) return l.LineTotal;
  return Money::FromMinor(l.LineTotal).Sub(Money::FromMinor(l.TaxAmount)).Minor();
}

std::vector<VATBand> StoredSaleBands(const sales::SaleDetail& s) {
  if (!s.TaxBands.empty()) return ToVATBands(s.TaxBands);
  const bool inclusive = storedPricesIncludeTax(s);
  std::vector<VATLine> lines;
  lines.reserve(s.Lines.size() + s.VoucherIssues.size());
  for (const auto& l : s.Lines) lines.push_back({l.TaxRateBP, l.LineTotal, l.TaxAmount, false});
  for (const auto& v : s.VoucherIssues) {
    // The rate is optional and is dereferenced just below, so a voucher without one must be passed
    // over here.
    if (v.Purpose != kSinglePurpose || !v.VATRateBP) continue;
    lines.push_back(SinglePurposeVoucherVATLine(*v.VATRateBP, v.Amount, inclusive));
  }
  return bandedAgain(lines, s.DiscountTotal, inclusive,
                     storedCharges(s.Charges, s.ServiceCharge, s.ServiceChargeTaxBasisBP), s.TaxTotal);
}

std::vector<ChargeInput> StoredSaleCharges(const sales::SaleDetail& s) {
  return storedCharges(s.Charges, s.ServiceCharge, s.ServiceChargeTaxBasisBP);
}

std::vector<VATBand> StoredSaleBands(const sales::EODTaxBandSale& s) {
  if (!s.StoredBands.empty()) return ToVATBands(s.StoredBands);
  const bool inclusive =
      StoredPricesIncludeTax(s.TaxTotal, s.Total, s.Subtotal, s.DiscountTotal, s.ServiceCharge, s.VoucherIssueTotal);
  return bandedAgain(EODVATLinesForSale(inclusive, s), s.DiscountTotal, inclusive,
                     storedCharges(s.Charges, s.ServiceCharge, s.ServiceChargeTaxBasisBP), s.TaxTotal);
}

// The braces fill the target by position, so both structs must keep the order rate, net, tax,
// gross. A reordered field would still compile and swap amounts.
std::vector<sales::TaxBand> ToTaxBands(std::span<const VATBand> bands) {
  std::vector<sales::TaxBand> out;
  out.reserve(bands.size());
  for (const auto& b : bands) out.push_back({b.RateBP, b.Net, b.Tax, b.Gross});
  return out;
}

std::vector<VATBand> ToVATBands(std::span<const sales::TaxBand> bands) {
  std::vector<VATBand> out;
  out.reserve(bands.size());
  for (const auto& b : bands) out.push_back({b.RateBP, b.Net, b.Tax, b.Gross});
  return out;
}

}  // namespace cv::pos
