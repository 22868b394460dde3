#pragma once
// The payment legs a tender that did not finish leaves on its basket: legs a
// payment plug-in captured, and legs whose outcome is unknown (the provider
// may or may not have charged them). Plain values; the basket keeps them
// under its lock (service.h) and hands out copies.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/money/money.h"

namespace cv::pos {

using money::Money;

inline constexpr std::string_view kAbandonParked = "the basket was parked";
inline constexpr std::string_view kAbandonReplaced = "another order was opened over it";

// A leg a payment plug-in authorised; RequestID (the authorisation's
// idempotency key) identifies it.
struct CapturedLeg {
  std::string MethodID;
  std::string Currency;
  std::string RequestID;
  Money Amount;  // tip included
  std::string TransactionRef;
  Money TipAmount;
  std::string ReaderRef;
  bool operator==(const CapturedLeg&) const = default;
};

// A leg of open outcome.
struct UnknownLeg {
  std::string MethodID;
  std::string Currency;
  std::string RequestID;
  Money Amount;
  std::string ReaderRowID;
  bool Tap = false;  // a tap-to-pay leg
  std::string TapReason;
  bool TapPaid = false;
  std::string TapBrand;
  std::string TapLast4;
  bool operator==(const UnknownLeg&) const = default;
};

// In the order the legs were recorded; a request id occurs at most once in
// each list and never in both.
struct PendingTender {
  std::vector<CapturedLeg> Captured;
  std::vector<UnknownLeg> Unknown;
  bool Empty() const { return Captured.empty() && Unknown.empty(); }
  bool operator==(const PendingTender&) const = default;
};

// A leg being asked of its payment plug-in now, with the legs this tender
// took before it: what the basket holds should the till stop before the
// plug-in answers.
struct LegUnderWay {
  std::string Signature;  // the tender's
  std::vector<CapturedLeg> Captured;
  UnknownLeg Leg;
  bool operator==(const LegUnderWay&) const = default;
};

// A basket's tender as it keeps it on disk with its lines: the attempt
// (whose id the leg keys are made of), the lock and its legs, the keys it
// spent, and a leg under way.
struct KeptTender {
  std::string AttemptID;
  std::string Lock;
  PendingTender Pending;
  std::vector<std::string> SpentKeys;  // sorted
  std::optional<LegUnderWay> UnderWay;
  // No payment of the basket is open: nothing to keep.
  bool Empty() const { return Lock.empty() && Pending.Empty() && !UnderWay; }
  bool operator==(const KeptTender&) const = default;
};

// What the abandoned-tender handler did with the legs it was given.
struct AbandonResult {
  int Reversed = 0;
  int Failed = 0;
  int Unknown = 0;
  bool operator==(const AbandonResult&) const = default;
};

// Receives the legs a basket drops; may take long (it gives captured money
// back over the network) and runs without the basket's lock. The checkout,
// above this package, reverses the captured legs with the payment plug-ins
// (checkout::NewTenderReversal), and the start hands it to every basket.
// Safe from any thread.
class AbandonedTenderHandler {
 public:
  virtual ~AbandonedTenderHandler() = default;
  virtual AbandonResult Abandoned(const std::string& reason, const PendingTender& legs) const = 0;
};

// The leg lists merged: a later leg replaces an earlier one of the same
// request id in its place, others are appended; a capture settles an unknown
// leg of the same request.
PendingTender MergePendingLegs(const PendingTender& existing, const PendingTender& added);

}  // namespace cv::pos
