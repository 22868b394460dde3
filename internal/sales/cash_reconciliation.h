#pragma once
// The cash count of a day or a shift and the per-method takings it is made
// from, as the end-of-day summaries carry them (JSON keys in the comments).
// Money in minor units.

#include <cstdint>
#include <string>

namespace cv::sales {

struct CashReconciliation {
  int64_t OpeningFloat = 0;  // "opening_float"
  int64_t CashSales = 0;     // "cash_sales"
  int64_t TipsHeldOut = 0;   // "tips_held_out"
  int64_t PayIns = 0;        // "pay_ins"
  int64_t PayOuts = 0;       // "pay_outs"
  int64_t Calculated = 0;    // "calculated"
  int64_t Counted = 0;       // "counted"
  int64_t Variance = 0;      // "variance"
  int64_t Skim = 0;          // "skim"
  int64_t NewFloat = 0;      // "new_float"
  int ShiftsClosed = 0;      // "shifts_closed"
};

// Takings ("in") and pay-outs ("out") of one payment method.
struct EODMethod {
  std::string Method;  // "method"
  int64_t In = 0;
  int64_t Out = 0;
};

// Tips taken through one payment method.
struct EODTip {
  std::string Method;  // "method"
  int Count = 0;       // "count"
  int64_t Amount = 0;  // "amount"
};

}  // namespace cv::sales
