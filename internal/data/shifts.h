#pragma once
// Records of shifts: one cashier's period on one register, from the opening
// float to the counted close. The operations are POSRepo's (pos_repo.h).

#include <cstdint>
#include <string>

namespace cv::data {

// One shift as the lists show it. NULL amounts read as 0; Variance is the
// counted minus the expected cash of a closed shift, 0 while open.
struct ShiftSummary {
  std::string ID;
  std::string RegisterID;
  std::string CashierID;
  std::string OpenedAt;
  std::string ClosedAt;  // "" while open
  int64_t OpeningCash = 0;
  int64_t ClosingCash = 0;
  int64_t Expected = 0;
  std::string Note;
  bool Open = false;
  int64_t Variance = 0;
  bool operator==(const ShiftSummary&) const = default;
};

// What a close needs of the open shift.
struct ShiftForClose {
  std::string RegisterID;
  std::string CashierID;
  std::string OpenedAt;
  int64_t OpeningCash = 0;
};

// The close of a shift. NewFloat is the cash left for the next shift (counted
// minus the skim taken at close); an empty Note or CountProtocol (a flat JSON
// object of denomination to count) is stored as NULL.
struct ShiftClose {
  std::string ShiftID;
  int64_t ClosingCash = 0;
  int64_t ExpectedCash = 0;
  int64_t NewFloat = 0;
  std::string Note;
  std::string CountProtocol;
  std::string ClosedAt;  // RFC 3339 UTC
};

// The drawer cash of a shift: Expected = Opening + net cash + Adjustments,
// where the net cash holds the cash tips; CashSales leaves them out.
struct ShiftCash {
  int64_t Opening = 0;
  int64_t CashSales = 0;
  int64_t TipsHeldOut = 0;
  int64_t Adjustments = 0;
  int64_t Expected = 0;
  bool operator==(const ShiftCash&) const = default;
};

}  // namespace cv::data
