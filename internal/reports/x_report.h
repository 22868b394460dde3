#pragma once
// The X report of a shift (its figures while it runs, or after it closed)
// and the close slip (the same figures of a closed shift with its count).
// Money is signed minor units; times are as stored unless said otherwise.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/reports/eod_report.h"
#include "internal/tills/shifts_repo.h"

namespace cv::reports {

using tills::ShiftSummary;

struct XMethodLine {
  std::string MethodID;
  std::string Name;
  std::string Type;
  int64_t In = 0;        // payments of sales, net of change
  int64_t Refunded = 0;  // the same for returns
  int64_t Net = 0;       // In - Refunded
  int64_t Tips = 0;
  bool operator==(const XMethodLine&) const = default;
};

struct XAdjustment {
  std::string Type;  // "adjustment", "payout" or "skim"
  std::string Reason;
  int64_t Amount = 0;  // as recorded: pay-outs and skims negative
  std::string At;
  bool AtClose = false;  // the skim recorded by the close itself
  bool operator==(const XAdjustment&) const = default;
};

struct XCash {
  int64_t Opening = 0;
  int64_t CashSales = 0;
  int64_t TipsHeldOut = 0;
  int64_t VoidsHandedBack = 0;  // the cash of earlier shifts' sales the shift voided
  int64_t AdjustmentsTotal = 0;
  std::vector<XAdjustment> Adjustments;
  int64_t Expected = 0;  // Opening + CashSales + TipsHeldOut - VoidsHandedBack + AdjustmentsTotal
  bool operator==(const XCash&) const = default;
};

struct XReport {
  ShiftSummary Shift;
  std::string RegisterName;
  std::string CashierName;
  std::string GeneratedAt;  // UTC RFC 3339
  int64_t SalesCount = 0;
  int64_t SalesVoucherOnly = 0;  // of SalesCount, the sales that took money for vouchers alone
  int64_t SalesGross = 0;
  int64_t ReturnsCount = 0;
  int64_t ReturnsTotal = 0;
  int64_t Net = 0;
  int64_t Tax = 0;
  int64_t VoidsCount = 0;
  int64_t VoidsTotal = 0;
  int64_t ClearedBasketsCount = 0;
  int64_t ClearedBasketsTotal = 0;
  // Multi-purpose vouchers sold or topped up in the shift's sales: money
  // taken (it is in Methods) that is not in SalesGross until spent.
  int64_t VouchersIssuedCount = 0;
  int64_t VouchersIssued = 0;
  std::vector<XMethodLine> Methods;
  XCash Cash;
  int64_t NoSale = 0;
  std::vector<NoSaleOperator> NoSaleOperators;
  std::string FirstReceipt;
  std::string LastReceipt;
};

struct ShiftCloseSlip {
  XReport X;  // its cash as before the skim made at close
  int64_t Expected = 0;
  int64_t Counted = 0;
  int64_t Variance = 0;
  int64_t Skim = 0;
  int64_t NewFloat = 0;
};

}  // namespace cv::reports
