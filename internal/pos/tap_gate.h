#pragma once
// The tender's gate for tap-to-pay legs: a leg already approved is used again
// rather than charged twice, the plug-in acts under a broker binding that
// limits it to this attempt, amount, currency and provider, and its answer is
// confirmed with the broker rather than believed. When a plug-in fails, the
// gate finds out whether the customer may have been charged before it lets
// the tender call it a decline.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/payment_env.h"
#include "internal/pos/pending_tender.h"
#include "internal/pos/tap_confirm.h"

namespace cv::pos {

struct PaymentInput;
class Service;

// The phone card reader service, as the gate asks it about one attempt key.
class PhoneReaderPay {
 public:
  // The most recently started collection still in flight.
  struct Progress {
    bool Active = false;
    std::string Reader;  // the reader's name
    std::string Phase;
    Time Deadline{};
  };
  virtual ~PhoneReaderPay() = default;
  virtual bool LostContact(std::string_view key) const = 0;
  virtual bool WasBusy(std::string_view key) const = 0;
  // key: a payment's idempotency key, or the tender attempt whose legs' keys
  // begin with it and ":", so one basket's cancel never stops another's.
  virtual Progress CurrentProgress(std::string_view) const { return {}; }
  // Cancels that payment's collection, if one is in flight; the service
  // guards its own state.
  virtual void CancelActive(std::string_view) const {}
};

enum tapOutcome { outcomeOpen = 0, outcomeCharged = 1, outcomeNotCharged = 2, outcomeMismatch = 3 };

struct tapAssessment {
  pos::UnknownLeg Leg;
  payments::PaymentAttempt Attempt;
  bool Found = false;
  tapOutcome Outcome = outcomeOpen;
  pos::TapStatus Status;
  bool BrokerKnown = false;  // the outcome rests on an answer
  std::string Code;          // the broker's error code, or "attempt_unreadable"
  std::string Reason;        // why the outcome is open
};

// The broker's view in one word for the screens: "succeeded", "not_paid" or
// "unknown".
std::string tapBrokerView(const tapAssessment& a);

// Where the leg's payment stands by its attempt and, while that is open, the
// broker. Writes nothing; every failure is part of the record.
tapAssessment tapAssess(const Context& ctx, const PaymentEnv& env, const pos::UnknownLeg& leg);
// Makes a fresh "not charged" finding safe: the payment is cancelled at the
// provider first, and when that fails the finding holds only if the broker
// still shows it cancelled or unknown to it.
tapAssessment tapCancelThenAssess(const Context& ctx, const PaymentEnv& env, const tapAssessment& a);

// A tap payment that did not start.
struct tapStartFailedError {
  std::string Method;
  bool ReaderBusy = false;
  bool NeedsAttention = false;  // a payment needs a manager first
};
Error newTapStartFailedError(tapStartFailedError e);

struct tapEntry {
  std::string Provider;  // empty when the entry declares no valid one
  bool IsTap = false;
};
// Whether method is a tap-to-pay entry of an active plug-in, and its provider.
Result<tapEntry> tapEntryErr(const Context& ctx, const PaymentEnv& env, std::string_view method);

// True when the configuration JSON is an object whose "tap" is true.
bool IsTapEntryConfig(std::string_view config_json);

struct tapAuthResult {
  std::string Answer;
  bool Handled = false;
  std::optional<pos::TapConfirmation> Confirmation;
  std::optional<Error> Err;
};

// Authorises one leg: through the gate for a tap entry, else straight to the
// method's plug-in under a "card" payment attempt (recorded_step.h). payload
// is the leg's authorisation payload. before_send, when given, runs once it
// is sure that a plug-in is asked, before anything of the leg is written.
tapAuthResult tapAuthorize(const Context& ctx, const PaymentEnv& env, std::string_view method, std::string_view key,
                           int64_t amount_minor, nlohmann::json& payload, std::string_view currency,
                           const std::function<void()>& before_send = {});

// What a failed tap authorisation means for the customer's money.
tapAuthResult tapVerifyFailure(const Context& ctx, const PaymentEnv& env, pos::TapAttempts& attempts, std::string_view key,
                               std::string answer, bool handled, const Error& failure, std::string_view method);

// Moves an open attempt to state with reason; a missing or settled attempt is
// left alone silently.
void settleAttempt(const Context& ctx, pos::TapAttempts& attempts, std::string_view key, std::string_view state,
                   std::string_view reason);
// The same, with the store's failure (logged) returned, for a caller that
// must not go on as if the attempt were settled.
Status trySettleAttempt(const Context& ctx, pos::TapAttempts& attempts, std::string_view key, std::string_view state,
                        std::string_view reason);

// The broker binding a refund of a tap payment runs under, or none when it
// cannot be built (not a tap entry, no payment id, maximum or key): the broker
// then refuses the plug-in's refund.
std::optional<pos::BrokerBinding> tapRefundBinding(const Context& ctx, const PaymentEnv& env, std::string_view method,
                                                   std::string_view pi, int64_t max_refund_minor,
                                                   std::string_view currency, std::string_view refund_key);

// The attempt keys of the basket's locked tender's open legs; none while
// the basket holds no tender lock.
std::set<std::string, std::less<>> liveLockedKeys(const pos::Service& basket);

// Refuses a tender whose tap leg's provider has an attempt needing a manager
// (other than the basket's own); a failed look-up refuses too, so no tap
// payment passes unchecked.
Status tapAttentionGate(const Context& ctx, const PaymentEnv& env, const pos::Service& basket,
                        std::span<const pos::PaymentInput> legs);

}  // namespace cv::pos
