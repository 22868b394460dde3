#pragma once
// Tap-to-pay payments are never taken on the plug-in's word: the vendor
// cloud's payment broker is asked what became of the payment, and only a
// positive answer that matches the stored attempt settles it as charged. Any
// other finding leaves the attempt open ("unknown"), listed for a manager.
// Nothing here retries; a person asking again from the sale screen is the
// retry. The broker is reached through a process-wide seam so that the till
// runs (every question fails, every attempt stays open) before the cloud link
// provides it, and so that tests can script it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/paybroker/paybroker.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::pos {

// What the broker checks a plug-in's own broker calls against while the till
// has handed it one payment or one refund.
using BrokerBinding = paybroker::Binding;
inline constexpr int kBindAuthorize = paybroker::BindingPayment;
inline constexpr int kBindRefund = paybroker::BindingRefund;

// Who is calling the broker; the till's own questions are kCallerTill, a
// plug-in's kCallerPlugin.
inline constexpr int kCallerPlugin = paybroker::CallerPlugin;
inline constexpr int kCallerTill = paybroker::CallerTill;

class PaymentBroker {
 public:
  virtual ~PaymentBroker() = default;
  // One operation for one provider; the answer's bytes, or an error whose
  // code BrokerErrorCode reads.
  virtual Result<std::string> Call(const Context& ctx, int caller_kind, std::string_view provider,
                                   std::string_view op, const std::string& body) = 0;
  // Makes binding the limit of a plug-in's broker calls until the returned
  // handle is dropped.
  virtual std::shared_ptr<void> Bind(const BrokerBinding& binding) = 0;
};

// The broker every tap question goes to: the installed one, else the cloud's
// (paybroker).
std::shared_ptr<PaymentBroker> CurrentPaymentBroker();
// Installs broker (nullptr restores the unavailable one); returns the previous.
std::shared_ptr<PaymentBroker> SetPaymentBroker(std::shared_ptr<PaymentBroker> broker);

// Binds the payment step this thread is about to dispatch: the broker's
// Bind, and the binding the plug-in runtime copies into the call it makes
// for that step (blocking steps run their plug-in on the dispatching
// thread). Both last until the handle is dropped, on this thread.
std::shared_ptr<void> BindDispatch(const BrokerBinding& binding);
// The binding of the dispatch this thread is inside, if any.
std::optional<BrokerBinding> DispatchBinding();

// The code a broker failure carries ("" for none).
std::string BrokerErrorCode(const Error& err);

// The attempts as a tap confirmation reads and writes them.
class TapAttempts {
 public:
  virtual ~TapAttempts() = default;
  virtual Result<std::optional<payments::PaymentAttempt>> Get(const Context& ctx, std::string_view key) = 0;
  virtual Status Mark(const Context& ctx, std::string_view key, std::string_view state,
                      const payments::AttemptUpdate& update) = 0;
};

// TapAttempts over the payment attempts store of one database.
class RepoTapAttempts final : public TapAttempts {
 public:
  explicit RepoTapAttempts(db::Querier& q) : q_(q) {}
  Result<std::optional<payments::PaymentAttempt>> Get(const Context& ctx, std::string_view key) override;
  Status Mark(const Context& ctx, std::string_view key, std::string_view state,
              const payments::AttemptUpdate& update) override;

 private:
  db::Querier& q_;
};

// The broker's answer about one payment.
struct TapStatus {
  std::string PaymentIntentID;  // "id"
  std::string IdempotencyKey;   // "idempotency_key"
  std::string Status;           // "status"
  int64_t AmountReceivedMinor = 0;
  std::string Currency;
  std::string CardBrand;
  std::string Last4;
  bool operator==(const TapStatus&) const = default;
};

struct TapConfirmation {
  std::string PIID;
  std::string CardBrand;
  std::string Last4;
  bool operator==(const TapConfirmation&) const = default;
};

// Why a payment's outcome is still open; found with cv::As anywhere in a chain.
struct PaymentPendingError {
  std::string Reason;
};
Error NewPaymentPendingError(std::string reason);
// The pending reason in err's chain, or nothing.
std::optional<std::string> PaymentPendingReason(const Error& err);

// The card facts that may be stored and shown: a brand of 1 to 32 of
// [a-z0-9_ -] once trimmed and lower-cased, exactly four digits; either
// becomes empty when it fails, independently of the other.
std::pair<std::string, std::string> SafeCardFacts(std::string_view brand, std::string_view last4);

// The body naming the attempt to the broker.
Result<std::string> brokerRef(const payments::PaymentAttempt& a);

// The broker's session status, read through its neutral view, so a payment
// id sent as "payment_intent_id" and card facts sent inside a "card" object
// count as well as the flat keys.
Result<TapStatus> TapBrokerStatus(const Context& ctx, const payments::PaymentAttempt& a);
Status TapBrokerCancel(const Context& ctx, const payments::PaymentAttempt& a);

// Asks the broker what became of the attempt under key and records it: the
// confirmation with the attempt "approved", or an error carrying a
// PaymentPendingError with the attempt normally held "unknown".
Result<TapConfirmation> ConfirmTap(const Context& ctx, TapAttempts& attempts, std::string_view key);

}  // namespace cv::pos
