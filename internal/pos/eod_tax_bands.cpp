/*
 * Adds the bands of many sales into one list kept sorted by rate, so that Add can find a rate's
 * band by binary search. The batch function runs the same accumulator over its sales.
 */
#include "internal/pos/eod_tax_bands.h"

#include <algorithm>

#include "internal/pos/sale_bands.h"

namespace cv::pos {

std::vector<VATLine> EODVATLinesForSale(bool inclusive, const sales::EODTaxBandSale& sale) {
  std::vector<VATLine> out;
  out.reserve(sale.Lines.size() + sale.SinglePurposeVoucherIssues.size());
  for (const auto& l : sale.Lines) out.push_back({l.RateBP, l.LineTotal, l.TaxAmount, false});
  for (const auto& v : sale.SinglePurposeVoucherIssues) {
    out.push_back(SinglePurposeVoucherVATLine(v.RateBP, v.Amount, inclusive));
  }
  return out;
}

std::vector<VATBand> EODBandsForSale(const sales::EODTaxBandSale& s) { return StoredSaleBands(s); }

void EODTaxBandSums::Add(const sales::EODTaxBandSale& s) {
  const int64_t sign = s.SaleType == "return" ? -1 : 1;
  auto add = [this](int64_t& sum, Money term) {
    sum = Money::FromMinor(sum).Add(term).Minor();
    const int64_t t = term.Minor();
    // Widened to 128 bits before the sign is turned, as -INT64_MIN does not fit in 64. Net, tax
    // and gross share this one total, so while it stays within INT64_MAX none of the sums can have
    // reached an end.
    magnitude_ += t < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(t)) : static_cast<unsigned __int128>(t);
  };
  for (const auto& b : EODBandsForSale(s)) {
    auto d = std::lower_bound(bands_.begin(), bands_.end(), b.RateBP,
                              [](const sales::TaxBand& x, int64_t rate) { return x.RateBP < rate; });
    // The search stops at the first band not below the rate, so inserting there keeps the list
    // ascending.
    if (d == bands_.end() || d->RateBP != b.RateBP) d = bands_.insert(d, sales::TaxBand{.RateBP = b.RateBP});
    add(d->Net, Money::FromMinor(b.Net).Scale(sign));
    add(d->Tax, Money::FromMinor(b.Tax).Scale(sign));
    add(d->Gross, Money::FromMinor(b.Gross).Scale(sign));
  }
}

std::vector<sales::TaxBand> EODTaxBandsFromSales(std::span<const sales::EODTaxBandSale> sales) {
  EODTaxBandSums sums;
  for (const auto& s : sales) sums.Add(s);
  return sums.Bands();
}

}  // namespace cv::pos
