#include "internal/pos/eod_tax_bands.h"

#include <map>

#include "internal/pos/charges.h"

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

std::vector<VATBand> EODBandsForSale(const sales::EODTaxBandSale& s) {
  const Money expected = Money::FromMinor(s.Subtotal)
                             .Add(Money::FromMinor(s.ServiceCharge))
                             .Add(Money::FromMinor(s.VoucherIssueTotal))
                             .Sub(Money::FromMinor(s.DiscountTotal));
  const bool inclusive = s.TaxTotal != 0 && expected.Minor() == s.Total;
  const auto vat = EODVATLinesForSale(inclusive, s);
  std::vector<ChargeInput> charges;
  charges.reserve(s.Charges.size() + 1);
  for (const auto& c : s.Charges) {
    charges.push_back({c.Key, c.Label, Money::FromMinor(c.Amount), c.TaxBasisBP, c.Base});
  }
  if (s.Charges.empty() && s.ServiceCharge > 0) {
    // Sales stored before charges had rows of their own carry the service
    // charge in the header only.
    charges.push_back({.Key = kServiceChargeKey,
                       .Amount = Money::FromMinor(s.ServiceCharge),
                       .TaxBasisBP = s.ServiceChargeTaxBasisBP,
                       .Base = kChargeBaseNetLines});
  }
  return VATBandsForSale(vat, s.DiscountTotal, inclusive, charges);
}

std::vector<sales::TaxBand> EODTaxBandsFromSales(std::span<const sales::EODTaxBandSale> sales) {
  std::map<int64_t, sales::TaxBand> day;
  for (const auto& s : sales) {
    const int64_t sign = s.SaleType == "return" ? -1 : 1;
    for (const auto& b : EODBandsForSale(s)) {
      auto& d = day[b.RateBP];
      d.RateBP = b.RateBP;
      d.Net = Money::FromMinor(d.Net).Add(Money::FromMinor(b.Net).Scale(sign)).Minor();
      d.Tax = Money::FromMinor(d.Tax).Add(Money::FromMinor(b.Tax).Scale(sign)).Minor();
      d.Gross = Money::FromMinor(d.Gross).Add(Money::FromMinor(b.Gross).Scale(sign)).Minor();
    }
  }
  std::vector<sales::TaxBand> out;
  out.reserve(day.size());
  for (const auto& [rate, band] : day) out.push_back(band);
  return out;
}

}  // namespace cv::pos
