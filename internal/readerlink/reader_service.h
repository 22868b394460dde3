#pragma once
// Card payments taken on phones paired as readers, over their reader links.
// For each collection the provider's payment session is made through the
// payment broker, the phone gets its client secret, and the phone's answer is
// checked against the broker where the phone's word alone cannot be trusted:
// an approval counts only when the broker says the session succeeded. Cancel
// and progress belong to one payment (its idempotency key), so one cashier's
// cancel never stops another collection. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/readerlink/reader_hub.h"

namespace cv::readerlink {

// A paired phone reader as the service sees it.
struct Reader {
  std::string ID, Ref, Name, Provider;
  bool Active = false;
};

// The payment attempt a collection takes.
struct Attempt {
  std::string Key, Provider, Currency, State;
  int64_t AmountMinor = 0;
};

struct DeviceRequest {
  std::string Provider, Currency, IdempotencyKey;
  int64_t AmountMinor = 0;
};

// Status "approved", "declined", "cancelled" or "pending".
struct DeviceResult {
  std::string Status, ProviderTxnID, DeclineCode, Reason;
  bool operator==(const DeviceResult&) const = default;
};

struct Progress {
  std::string Phase;  // "sent", "on_phone" or "cancelling"
  std::string ReaderName;
  Time Deadline{};
};

// What the service asks of the till it runs on: its paired phones, its tap
// attempts and its payment broker. The card readers, the payments and the
// tender's checkout lie above this package, so the page layer's start
// implements it over them (start::wireReaderLink). Safe from any thread.
class ReaderBook {
 public:
  virtual ~ReaderBook() = default;
  // A paired phone of the shop by its reader reference, or by its id.
  virtual std::optional<Reader> ByRef(const Context& ctx, std::string_view ref) const = 0;
  virtual std::optional<Reader> ByID(const Context& ctx, std::string_view id) const = 0;
  // The tap attempt of a payment's key; none when there is none.
  virtual Result<std::optional<Attempt>> AttemptOf(const Context& ctx, std::string_view key) const = 0;
  // One broker call (provider, operation, JSON body) -> answer, or an error
  // whose code names the failure.
  virtual Result<std::string> Broker(const Context& ctx, std::string_view provider, std::string_view op,
                                     const std::string& body) const = 0;
};

struct ServiceConfig {
  // Weak: the hub holds the service (its sink and token handler).
  std::weak_ptr<ReaderHub> Link;
  std::shared_ptr<const ReaderBook> Book;  // required
  int TokensPerMinute = 5;
  std::chrono::nanoseconds Margin = std::chrono::seconds(5);
  std::chrono::nanoseconds AckTimeout = std::chrono::seconds(5);
  std::function<Time()> Now;
};

class Service final : public ReaderSink {
 public:
  explicit Service(ServiceConfig cfg);

  // Blocks until the collection has an outcome; the context's deadline is its deadline.
  DeviceResult CollectRemote(const Context& ctx, std::string_view ref, const DeviceRequest& req);
  void Deliver(tilllink::Peer& link, const ReaderResult& result, bool ok) override;
  // key: a payment's key, or the tender attempt whose legs' keys begin with
  // it and ":". Stops that payment's collection; false when none is in flight.
  bool CancelActive(std::string_view key);
  std::optional<Progress> CurrentProgress(std::string_view key) const;
  bool LostContact(std::string_view key) const;
  bool WasBusy(std::string_view key) const;
  int64_t Dropped() const;
  // "reader.token": a connection token for a ready or busy reader, at most
  // TokensPerMinute a minute.
  Result<tilllink::Reply> TokenHandler(const Context& ctx, std::string_view reader_id,
                                       const std::optional<std::string>& payload);

 private:
  struct collect;
  DeviceResult run(const Context& ctx, const std::shared_ptr<collect>& c, const Reader& rd, const Attempt& a,
                   std::string_view ref);
  bool cancelIntent(const Attempt& a, const std::string& intent);
  std::string brokerStatus(const Attempt& a, const std::string& intent);
  DeviceResult stop(const std::shared_ptr<collect>& c, const Attempt& a, const std::string& intent,
                    std::string reason);
  DeviceResult settle(const Attempt& a, const std::string& intent, const ReaderResult& r, bool ok);
  void remember(std::deque<std::string>& list, std::string key);  // under mu_

  ServiceConfig cfg_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<collect>, std::less<>> inflight_;  // by reader id
  std::map<std::string, std::shared_ptr<collect>, std::less<>> by_key_;
  std::deque<std::string> lost_, busy_;
  int64_t dropped_ = 0;
  std::map<std::string, std::deque<Time>, std::less<>> tokens_;
};

}  // namespace cv::readerlink
