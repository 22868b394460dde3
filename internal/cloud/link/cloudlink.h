#pragma once
// The realtime link of a main till to the cloud: one WebSocket session (the
// till link's session in its client form) that the cloud uses to nudge the
// till to check in, to switch a live view of the shop's sales on and off, and
// to ask for the detail of one sale; the till sends its status and, while the
// live view is on, a short notice of every completed sale. Nudges are passed
// on to the shop's other tills only after a sync tick of this till that began
// after them has run to its end. The client knows nothing of settings or
// sales: its callbacks supply all of that. Safe from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/tilllink/envelope.h"

namespace cv::tilllink {
class Session;
struct Reply;
}  // namespace cv::tilllink

namespace cv::cloudlink {

using std::chrono::nanoseconds;

struct Target {
  std::string BaseURL, StoreID, Bearer, DeviceID;
  bool operator==(const Target&) const = default;
};

struct PeerStatus {
  std::string till_id, device_id, link, version, update_state;
};
struct Status {
  std::string version, update_state;
  std::vector<PeerStatus> peers;
};
// The "status" message's JSON: "peers" left out when empty, a peer's
// "device_id" when empty.
std::string EncodeStatus(const Status& s);

struct SaleDetailLine {
  std::string name, sku, item_id, variant_id;
  double qty = 0;
  int64_t unit_price_minor = 0, line_discount_minor = 0;
  int64_t tax_rate_bp = 0;
  int64_t tax_minor = 0, line_total_minor = 0;
  std::vector<std::string> modifiers;
  std::string order_type;
};
struct SaleDetailPayment {
  std::string method;
  int64_t amount_minor = 0, change_given_minor = 0, tip_minor = 0;
};
struct SaleDetail {
  std::string id, receipt_no, display_no, created_at, status, sale_type, order_type, table_label, currency;
  int64_t subtotal_minor = 0, discount_total_minor = 0, tax_total_minor = 0, service_charge_minor = 0,
          total_minor = 0;
  std::string cashier_name, till_id, register_id, register_name;
  std::vector<SaleDetailLine> lines;
  std::vector<SaleDetailPayment> payments;
  int64_t lines_omitted = 0;
};
// Every key written, in the record's order.
std::string EncodeSaleDetail(const SaleDetail& d);
// The byte length of the worst-case answer frame of d.
Result<size_t> saleDetailFrameLen(const SaleDetail& d);
// The record to send within 15,360 bytes, the longest prefix of its lines
// that fits; none when not even the record without lines fits.
std::optional<SaleDetail> fitSaleDetail(const SaleDetail& d);
inline constexpr size_t kSaleDetailBudget = 15360;

enum State : int32_t { StateIdle = 0, StateConnecting = 1, StateLinked = 2, StateWaiting = 3, StateRevoked = 4 };
std::string_view String(int32_t state);

enum Reason : int32_t {
  ReasonNone = 0,
  ReasonNotMainTill = 1,
  ReasonTierPeriodic = 2,
  ReasonBusy = 3,
  ReasonRetryAfter = 4,
  ReasonCredentialRequired = 5,
};

using TargetFunc = std::function<std::optional<Target>(const Context&)>;
using StatusFunc = std::function<Status(const Context&)>;
// (detail, found); an error is the lookup's own failure.
using SaleDetailFunc = std::function<Result<std::optional<SaleDetail>>(const Context&, const std::string&)>;

struct Options {
  tilllink::Config Config;
  TargetFunc Target;  // none: no link is wanted now
  std::function<void()> Kick;
  std::function<void(const std::vector<std::string>&, int64_t)> Relay;
  StatusFunc Status;
  SaleDetailFunc SaleDetail;
  std::string Version, Platform;
  nanoseconds RecheckEvery{}, RedialSpread{}, BackoffMin{}, BackoffMax{}, DialTimeout{}, StatusEvery{}, StableLink{};
};

// ws:// (loopback only) or wss:// + base path + "/v1/tills/link?store_id=…".
Result<std::string> linkURL(std::string_view base, std::string_view store_id);
bool isLoopback(std::string_view host);

struct SaleNotice {
  std::string id, till_id;
  Time time{};
  int64_t total_minor = 0;
  std::string currency, tender_kind;
  int64_t item_count = 0;
  bool refund = false, void_ = false;
};

class Client {
 public:
  explicit Client(Options o);
  ~Client();
  // The link's whole life; returns when ctx ends. Called once.
  void Run(const Context& ctx);
  // The sync loop's hooks around every tick.
  void TickStarting();
  void CheckedIn(bool completed);
  // Sends a "sale" notice while the cloud watches live sales, within the
  // rate limit; an empty till id is this till's device id.
  void Sale(const SaleNotice& s);
  int64_t LinkVersion() const { return last_version_.load(); }
  int32_t state() const { return state_.load(); }
  int32_t reason() const { return reason_.load(); }
  int64_t nextAttempt() const { return next_attempt_.load(); }  // Unix nanoseconds, 0 for none
  bool liveView() const { return live_view_.load(); }
  const Options& options() const { return o_; }

  // The delay after n failures: full jitter under BackoffMin doubled n - 1 times.
  nanoseconds backoff(int n);
  bool takeSaleToken(Time now);
  bool takeDetailToken(Time now);
  Result<tilllink::Reply> answerSaleDetail(const Context& ctx, const std::optional<std::string>& payload);

 private:
  enum Wait { waitNow, waitDelay, waitCheckin, waitRecheck };
  struct Attempt {
    Wait mode;
    nanoseconds delay;
    bool refused;
    int failures;
  };
  struct RelayReq {
    std::vector<std::string> scopes;
    int64_t version = 0;
    void merge(const std::vector<std::string>& more, int64_t v);
  };
  enum class LinkEnd { kContext, kTargetChanged, kClosed };
  void setState(int32_t s, int32_t reason = ReasonNone);
  void wantRelay(const std::vector<std::string>& scopes, int64_t version);
  Attempt attempt(const Context& ctx, const Target& t, const std::string& url, int failures);
  std::pair<nanoseconds, int> abnormalRedial(nanoseconds lasted, int failures);
  std::pair<LinkEnd, int> runLink(const Context& ctx, const Target& t, std::shared_ptr<tilllink::Session> s);
  void gotHello(std::string_view raw);
  void gotMessage(std::string_view type, const std::optional<std::string>& payload);
  bool wait(const Context& ctx, Wait mode, nanoseconds delay);
  double random();

  Options o_;
  std::atomic<int32_t> state_{StateIdle}, reason_{ReasonNone};
  std::atomic<bool> live_view_{false};
  // This link's own session and device id, not hooks.
  std::atomic<std::shared_ptr<tilllink::Session>> cur_;
  std::atomic<std::shared_ptr<const std::string>> device_id_;
  std::atomic<int64_t> next_attempt_{0}, last_version_{0}, last_attempt_{0};

  // The one-slot signals and queues, and the end of the current session.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool checked_in_ = false, recheck_ = false, ended_ = false;
  std::optional<int64_t> hello_in_, nudge_in_;

  std::mutex rmu_;
  std::optional<RelayReq> pending_, armed_;
  std::mutex smu_;
  double sale_tokens_ = 20;
  std::optional<Time> sale_at_;
  std::mutex dmu_;
  double detail_tokens_ = 10;
  std::optional<Time> detail_at_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace cv::cloudlink
