#pragma once
// The day's tax bands, summed sale by sale from each stored sale's own lines,
// single-purpose voucher issues and charges, so that every sale is banded the
// way it was taxed when it was sold. Pure functions, safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/pos/tax.h"
#include "internal/sales/eod_tax_bands.h"

namespace cv::pos {

// The stored lines as goods, then one voucher line per single-purpose voucher
// the sale issued.
std::vector<VATLine> EODVATLinesForSale(bool inclusive, const sales::EODTaxBandSale& sale);

// One sale's bands by rate, ascending, as stored (a return's are not
// negated): StoredSaleBands.
std::vector<VATBand> EODBandsForSale(const sales::EODTaxBandSale& sale);

// One band per rate seen, ascending; a return counts negatively. Each sale
// counts the bands it was stored with (sale_bands.h), so the day's tax is the
// sum of the sales' own. Empty for no sales.
std::vector<sales::TaxBand> EODTaxBandsFromSales(std::span<const sales::EODTaxBandSale> sales);

// The same bands summed as the sales come, one at a time. The sums saturate
// at the ends of 64 bits, and only there does the order of the sales count:
// OrderFree says that no order of the sales added so far could have reached
// those ends, so the bands are those of EODTaxBandsFromSales over the same
// sales in any order.
class EODTaxBandSums {
 public:
  void Add(const sales::EODTaxBandSale& sale);
  bool OrderFree() const { return magnitude_ <= static_cast<unsigned __int128>(INT64_MAX); }
  // One band per rate seen, ascending.
  const std::vector<sales::TaxBand>& Bands() const { return bands_; }

 private:
  std::vector<sales::TaxBand> bands_;
  // Every amount added, without its sign.
  unsigned __int128 magnitude_ = 0;
};

}  // namespace cv::pos
