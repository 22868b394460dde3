#pragma once
// Tap-to-pay on a device: the till's own device through the native payment
// bridge a mobile host registers, or a phone card reader paired with the till
// through the remote collector the reader link installs. Collect always
// answers a verdict: "declined" when the request never reached a device (no
// card was charged), "pending" when the outcome is not known. Nothing in the
// server registers a bridge or a resolver. Safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"

namespace cv::devicepay {

struct Request {
  std::string Provider;
  int64_t AmountMinor = 0;
  std::string Currency;
  std::string IdempotencyKey;
  std::string Description;
  int64_t DeadlineUnixMs = 0;
};

struct Result {
  std::string Status;  // "approved", "declined", "cancelled" or "pending"
  std::string ProviderTxnID, ChargeID, CardBrand, Last4, DeclineCode, Reason;
  bool operator==(const Result&) const = default;
};

// The native payment bridge of a mobile host; calls may block.
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual void Cancel(const std::string& idempotency_key) = 0;
  virtual std::string Capabilities() = 0;
  virtual std::string Collect(const std::string& request_json) = 0;
  virtual std::string Setup(const std::string& json) = 0;
  virtual std::string ShowEducation(const std::string& json) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // A SetupResult as JSON: {"ok": bool, "reason": text}.
  virtual std::string Resolve(const std::string& idempotency_key, const std::string& outcome) = 0;
};

class RemoteCollector {
 public:
  virtual ~RemoteCollector() = default;
  virtual Result CollectRemote(const Context& ctx, const std::string& reader_ref, const Request& req) = 0;
};

class Actor {
 public:
  virtual ~Actor() = default;
  virtual bool IsManager() const = 0;
};

void RegisterBridge(std::shared_ptr<Bridge> bridge);
std::shared_ptr<Bridge> RegisteredBridge();
void RegisterResolver(std::shared_ptr<Resolver> resolver);
void SetRemote(std::shared_ptr<RemoteCollector> collector);

// Makes ref the phone reader that this thread's collections go to, until the
// handle is dropped.
std::shared_ptr<void> WithReader(std::string ref);

// ctx must carry a deadline; deadline_ms is not read (the context's is sent).
Result Collect(const Context& ctx, std::string_view provider, int64_t amount_minor, std::string_view currency,
               std::string_view idempotency_key, std::string_view description, int64_t deadline_ms = 0);

// Tells the native side what a manager found of a collection whose outcome
// the till never learnt ("charged" or "not_charged"): (ok, reason).
std::pair<bool, std::string> Resolve(const Context& ctx, const Actor* actor, std::string_view provider,
                                     std::string_view idempotency_key, std::string_view outcome);

// The bridge's answer read strictly: a pending "bad_native_result" for
// anything that is not one verdict.
Result parseResult(std::string_view text);

}  // namespace cv::devicepay
