#pragma once
// The refund hold as one till asks another for it: the return a refund will
// store (its id, the sale it refunds, its lines, its share of the sale's
// discount, its charges, how its prices hold tax, its one payment) and what it
// pays back. The main till prices and checks it as its own books read
// (HoldReturn). Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pos/sales.h"

namespace cv::pos {

// Lines a hold may carry; a return of more is refused as asked.
inline constexpr size_t kMaxHeldLines = 500;

// total and tax: what the asking till stores the return at; ask its number
// of the request (0: none sent).
std::string ReturnHoldBody(const SaleInput& in, int64_t total, int64_t tax, int64_t ask = 0);

// The largest request number a hold or a release may carry.
inline constexpr int64_t kMaxHoldAsk = int64_t{1} << 53;
// How far above the highest number the main till took from a till (under
// any of its ids) a hold or a release of that till may go: further than any
// till runs between two requests that reach the main till, but nowhere near
// kMaxHoldAsk, so a release forged at a number the till never reached gives
// up nothing it asks for later.
inline constexpr int64_t kHoldAskReach = int64_t{1} << 20;

struct ReturnHoldAsk {
  SaleInput Return;  // lines without a stock location: the holding till gives its own
  int64_t Total = 0;
  std::optional<int64_t> Tax;  // none from a till that does not send it
  int64_t Ask = 0;             // 0 from a till that does not send it
};
// Every number is range-checked before it is used: an amount from 0 to the
// one bound (money::kMaxAmountMinor), a quantity above 0 and at most 1000000, a rate
// from 0 to 10000 basis points. A text over 64 bytes (ids, keys) or 200 (a
// label) is refused; a request number from 0 to kMaxHoldAsk.
Result<ReturnHoldAsk> ParseReturnHoldBody(std::string_view body);

}  // namespace cv::pos
