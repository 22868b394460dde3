#pragma once
// Records of the day's tax bands: one completed sale as loaded for banding
// (its header amounts, non-zero lines, single-purpose voucher issues, charges
// and payments per method) and one tax rate of the result. The sale engine
// bands each sale from these (pos::EODTaxBandsFromSales). Plain values; money
// in signed minor units as stored, rates in basis points.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/sales/sale_rows.h"

namespace cv::sales {

struct EODTaxBandLine {
  int64_t RateBP = 0;     // tax_rate_bp, 0 when NULL
  int64_t TaxAmount = 0;  // tax_amount
  int64_t LineTotal = 0;  // total_after_tax
  bool operator==(const EODTaxBandLine&) const = default;
};

struct EODTaxBandVoucherIssue {
  int64_t RateBP = 0;  // the voucher's issue_vat_rate_bp, 0 when NULL
  int64_t Amount = 0;  // the issue's amount
  bool operator==(const EODTaxBandVoucherIssue&) const = default;
};

// What one payment method took on the sale: amount less change and tip.
struct EODTaxBandPayment {
  std::string Method;
  int64_t Amount = 0;
  bool operator==(const EODTaxBandPayment&) const = default;
};

struct EODTaxBandSale {
  std::string ID;
  // "sale" or "return"; amounts are as stored, callers apply a return's sign.
  std::string SaleType;
  int64_t Subtotal = 0;
  int64_t DiscountTotal = 0;
  int64_t TaxTotal = 0;
  int64_t Total = 0;
  int64_t ServiceCharge = 0;
  int64_t ServiceChargeTaxBasisBP = 0;
  int64_t VoucherIssueTotal = 0;
  std::vector<EODTaxBandLine> Lines;  // line order
  std::vector<EODTaxBandVoucherIssue> SinglePurposeVoucherIssues;
  std::vector<SaleCharge> Charges;  // sequence order
  std::vector<EODTaxBandPayment> Payments;
  // The bands the sale was stored with, rates ascending; none for a sale
  // stored before sales kept them.
  std::vector<TaxBand> StoredBands;
};

}  // namespace cv::sales
