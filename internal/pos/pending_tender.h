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

// One leg of a tender as its first press settled it against the sale: in the
// order the payment loop takes the legs, its amount filled in, bound to the
// card reader the tender chose, before any plug-in's answer amended it.
struct TenderRecordLeg {
  std::string MethodID;
  std::string Currency;  // "" for the shop's
  Money Amount;          // tip and change in it
  Money ChangeGiven;
  Money TipAmount;
  std::string Reference;
  std::string VoucherID;
  std::string ReaderRowID;
  bool operator==(const TenderRecordLeg&) const = default;
};

// A tender as its first press asked it: the one record that the first press
// makes, that a basket held on a payment of open outcome is locked on, and
// that "ask the card again" asks again (tender.h: TenderAskAgain), so that its
// legs go under the keys they went under before and the sale stores what
// the first press would have. Signature (tenderSignature of the legs) tells
// two tenders apart; the rest is what the ask carried beside its legs.
struct TenderRecord {
  std::string Signature;
  std::vector<TenderRecordLeg> Legs;
  int64_t Discount = 0;  // as asked: 0 kept the basket's own
  std::string Note;
  std::string RegisterID;  // "" for this till's
  std::string CashierID;   // "" for whoever stores the sale
  std::string CustomerID;  // "" for the basket's
  std::optional<bool> AllowNegativeInventory;
  bool Offline = false;
  bool CardConfirmed = false;
  // The rights the first press was allowed for what it asked (a raised
  // discount, a sale beyond stock): its retry keeps them, whoever presses
  // it, since the card may already stand for that sale.
  std::vector<std::string> Granted;
  bool Empty() const { return Signature.empty(); }
  bool operator==(const TenderRecord&) const = default;
};

// A leg being asked of its payment plug-in now, with the legs this tender
// took before it: what the basket holds should the till stop before the
// plug-in answers.
struct LegUnderWay {
  TenderRecord Tender;  // the tender the leg belongs to
  std::vector<CapturedLeg> Captured;
  UnknownLeg Leg;
  bool operator==(const LegUnderWay&) const = default;
};

// A basket's tender as it keeps it on disk with its lines: the attempt
// (whose id the leg keys are made of), the tender it is locked on and the
// legs of that lock, the keys it spent, and a leg under way.
struct KeptTender {
  std::string AttemptID;
  TenderRecord Lock;
  PendingTender Pending;
  std::vector<std::string> SpentKeys;  // sorted
  std::optional<LegUnderWay> UnderWay;
  // No payment of the basket is open: nothing to keep.
  bool Empty() const { return Lock.Empty() && Pending.Empty() && !UnderWay; }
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
