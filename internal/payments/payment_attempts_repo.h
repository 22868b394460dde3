#pragma once
// Payment attempts: a row per idempotency key, written before the customer
// taps (or before a payment plug-in is asked to take a card leg or pay a
// refund back) and settled once the outcome is known, so that a crash, a
// restart, a plug-in stopped mid-step or a lost reply leaves something a
// person settles later. The only reader and writer of "payment_attempts". Holds nothing; safe from any thread
// (Begin runs in one transaction, Mark is one conditional update).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class Querier;
}

namespace cv::payments {

// Sentinels callers test with cv::Is.
extern const Error ErrAttemptInvalid;         // "payment attempt is invalid"
extern const Error ErrAttemptKeyElsewhere;    // "payment attempt key belongs to a different payment"
extern const Error ErrAttemptAlreadySettled;  // "payment attempt is already settled"
extern const Error ErrAttemptNotFound;        // "payment attempt not found"

inline constexpr std::string_view kAttemptPending = "pending";
inline constexpr std::string_view kAttemptApproved = "approved";
inline constexpr std::string_view kAttemptDeclined = "declined";
inline constexpr std::string_view kAttemptCancelled = "cancelled";
inline constexpr std::string_view kAttemptUnknown = "unknown";
inline constexpr std::string_view kAttemptResolvedNotCharged = "resolved_not_charged";

// What an attempt is: a tap-to-pay payment the broker confirms, a card leg a
// payment plug-in authorises, a refund a payment plug-in pays back, or card
// money a tender took and a payment plug-in gives back because the sale did
// not go through.
inline constexpr std::string_view kKindTap = "tap";
inline constexpr std::string_view kKindCard = "card";
inline constexpr std::string_view kKindRefund = "refund";
inline constexpr std::string_view kKindReversal = "reversal";

struct PaymentAttempt {
  std::string Key;
  std::string Provider;
  int64_t AmountMinor = 0;
  std::string Currency;  // lower-case once stored
  std::string State;
  std::string PIID;
  std::string CardBrand;
  std::string Last4;
  std::string Reason;
  std::string TenderRef;
  Time CreatedAt{};
  Time UpdatedAt{};
  Time Deadline{};
  std::string Kind{kKindTap};
  std::string Method;    // the payment method; empty for the tap attempts of earlier builds
  std::string PluginID;  // the payment plug-in asked ("card", "refund", "reversal")
  std::string SaleID;    // the sale a refund pays back
  std::string Detail;    // a refund's screen fields or a reversal's leg (JSON), to ask again or record it

  // Unknown outcome, or still pending 60 s past its deadline.
  bool NeedsAttention(Time now) const;
  bool operator==(const PaymentAttempt&) const = default;
};

// The facts a state change fills in; an empty one keeps the stored value.
struct AttemptUpdate {
  std::string PIID;
  std::string CardBrand;
  std::string Last4;
  std::string Reason;
};

// Why a tender's card or tap leg is approved: the provider charged it for a
// sale that is still to be stored (NoteSold, ChargedWithoutSale).
inline constexpr std::string_view kReasonCharged = "charged";

// How the store writes every time: UTC RFC 3339 with the fraction's trailing
// zeros dropped, so that the texts compare as the times do.
std::string ts(Time t);

class PaymentAttemptRepo {
 public:
  // Starts the attempt, or answers the open one of the key; restarts a
  // declined, cancelled or resolved one. The caller fills Key, Provider,
  // AmountMinor, Currency, TenderRef and Deadline (zero: now), and Kind,
  // Method, PluginID, SaleID and Detail where they apply.
  Result<PaymentAttempt> Begin(const Context& ctx, db::Querier& q, PaymentAttempt a) const;
  Result<std::optional<PaymentAttempt>> Get(const Context& ctx, db::Querier& q, std::string_view key) const;
  // Moves an open attempt to a settled state (or "unknown" again).
  Status Mark(const Context& ctx, db::Querier& q, std::string_view key, std::string_view state,
              const AttemptUpdate& update) const;
  // Deletes settled attempts unchanged for more than 90 days before now.
  Result<int64_t> PruneSettled(const Context& ctx, db::Querier& q, Time now) const;
  // The till's runs are numbered by the database: every start raises the
  // number (RaiseRun) and every write of an attempt notes the run it
  // happens in, so a start tells the runs before it from itself by that
  // number, never by a clock that may have been set back. Answers this
  // run's number.
  Result<int64_t> RaiseRun(const Context& ctx, db::Querier& q) const;
  // The number the last start raised.
  Result<int64_t> LastRun(const Context& ctx, db::Querier& q) const;
  // Every attempt left pending by a run before run (one this run began or
  // restarted is its own) becomes "unknown" with reason "till_restarted";
  // run 0: every pending one.
  Result<int64_t> MarkPendingUnknownAtBoot(const Context& ctx, db::Querier& q, Time now, int64_t run = 0) const;
  // Every attempt of open outcome (pending or unknown, whatever its
  // deadline), oldest first, at most 500.
  Result<std::vector<PaymentAttempt>> ListOpen(const Context& ctx, db::Querier& q) const;
  // The attempts a run before run left pending, oldest first, at most 500.
  Result<std::vector<PaymentAttempt>> LeftPending(const Context& ctx, db::Querier& q, int64_t run) const;
  // The card and tap legs a payment plug-in or the broker charged for a sale
  // (reason "charged") that no stored sale names (NoteSold) and no reversal
  // gives back, last written by a run before run: card money a till stopped
  // with between its charge and its sale. Oldest first, at most 500.
  Result<std::vector<PaymentAttempt>> ChargedWithoutSale(const Context& ctx, db::Querier& q, int64_t run) const;
  // The same whichever run wrote them: what a restore or a join carries that
  // the start after it owes back. Oldest first, at most 500.
  Result<std::vector<PaymentAttempt>> ListChargedWithoutSale(const Context& ctx, db::Querier& q) const;
  // The sale is stored with the legs of these keys: in the sale's own
  // transaction, so that a charge stands without its sale only until a
  // start finds it.
  Status NoteSold(const Context& ctx, db::Querier& q, const std::vector<std::string>& keys,
                  std::string_view sale_id) const;
  // Oldest first; a limit outside 1..500 means 500. An empty provider lists
  // every kind's; a provider lists that provider's tap attempts.
  Result<std::vector<PaymentAttempt>> ListNeedingAttention(const Context& ctx, db::Querier& q, Time now,
                                                           std::string_view provider, int limit) const;
  // The refunds of the sale whose outcome is open (pending or unknown,
  // whatever their deadline), oldest first.
  Result<std::vector<PaymentAttempt>> OpenRefundsOfSale(const Context& ctx, db::Querier& q,
                                                        std::string_view sale_id) const;
};

}  // namespace cv::payments
