#pragma once
// The till's one gateway to the vendor cloud's payment routes
// ("/v1/payments/<provider>/<op>"). Every call names the caller's kind; a
// payment plug-in may act only on the payment or refund the till bound its
// dispatch to, so its body is rebuilt from that binding and its answer cut
// down to a fixed set of neutral keys. Failures carry one short code
// (ErrorCode). Nothing is kept between calls beyond the target resolver that
// the page layer installs. Safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::paybroker {

enum Caller : int { CallerPlugin = 2, CallerTill = 3 };

inline constexpr int BindingPayment = 1;
inline constexpr int BindingRefund = 2;

// What one plug-in dispatch is bound to.
struct Binding {
  int Kind = 0;  // 0 none, BindingPayment, BindingRefund
  int64_t AmountMinor = 0;
  std::string Provider;
  std::string AttemptKey;
  std::string PI;
  int64_t MaxRefundMinor = 0;
  std::string Currency;
  std::string RefundKey;
  std::string ReaderRef;
  bool operator==(const Binding&) const = default;
};

// Makes b the binding of the calls this thread makes until the handle is
// dropped (on this thread); an outer binding returns then.
std::shared_ptr<void> WithBinding(const Binding& b);
// The thread's binding; one of Kind 0 counts as none.
std::optional<Binding> BindingFrom();

// A non-2xx answer of the cloud.
struct HTTPError {
  int Status = 0;
  std::string Code;  // the cloud's error code, or empty
};

extern const Error ErrOpNotAllowed;       // "op_not_allowed"
extern const Error ErrNotEnrolled;        // "not_enrolled"
extern const Error ErrOffline;            // "offline"
extern const Error ErrResponseTooLarge;   // "response_too_large"
extern const Error ErrRequestTooLarge;    // "request_too_large"
extern const Error ErrInsecureEndpoint;   // "insecure_endpoint"
extern const Error ErrNoDispatch;         // "no_dispatch"
extern const Error ErrForeignPayment;     // "foreign_payment"
extern const Error ErrInvalidAmount;      // "invalid_amount"
extern const Error ErrUnreadableBody;     // "failed"

inline constexpr size_t kMaxBody = 65536;

struct Target {
  std::string Endpoint, Token;
};
// Where the cloud is and the till's bearer: the enrolment knows them, which
// this package does not see, so the page layer's start implements it over
// the effective cloud configuration (start::payBrokerTarget) and installs the
// one of the process. Safe from any thread.
class TargetSource {
 public:
  virtual ~TargetSource() = default;
  // Asked afresh on every call; nothing when the till is not enrolled.
  virtual std::optional<Target> Resolve(const Context& ctx) const = 0;
};
// Installs the source (null: every call answers "not enrolled").
void UseTargetSource(std::shared_ptr<const TargetSource> source);

bool Allowed(int caller, std::string_view provider, std::string_view op);

// One call to the cloud. The till's own calls send body as it is; a
// plug-in's is checked against BindingFrom() and rebuilt, and its answer is
// FilterForWASM of the cloud's.
Result<std::string> Call(const Context& ctx, int caller, std::string_view provider, std::string_view op,
                         std::string_view body);

// The body a plug-in's call sends, rebuilt from the binding (null: none).
Result<std::string> hostBody(const Binding* b, std::string_view provider, std::string_view op,
                               std::string_view body);

// The neutral view of an answer: the 15 keys a plug-in may read, the
// payment intent's id as "id" and the card's brand and last four digits.
std::string Neutral(std::string_view answer);
inline std::string FilterForWASM(std::string_view answer) { return Neutral(answer); }

// The short code of any error Call returned; "failed" for anything else.
std::string ErrorCode(const Error& err);

}  // namespace cv::paybroker
