#include "internal/devicepay/devicepay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace cv::devicepay {
namespace {

// A bridge whose Collect answers what the test scripts; Cancel releases a
// collection that blocks.
class scriptedBridge final : public Bridge {
 public:
  // Must be set before the bridge is asked to collect: calling an empty std::function throws
  // std::bad_function_call, which would look like a crashing bridge.
  std::function<std::string(const std::string&)> collect;
  void Cancel(const std::string& key) override {
    std::lock_guard lk(mu_);
    cancelled_ = key;
    released_ = true;
    cv_.notify_all();
  }
  std::string Capabilities() override { return "{}"; }
  std::string Collect(const std::string& req) override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    // Called after the lock is released. Block and Cancel take the same mutex, so a script that
    // blocks would deadlock if it ran inside the scope above.
    return collect(req);
  }
  std::string Setup(const std::string&) override { return "{}"; }
  std::string ShowEducation(const std::string&) override { return "{}"; }
  // Blocks until Cancel.
  std::string Block() {
    std::unique_lock lk(mu_);
    // The flag, not the notification, ends the wait: a Cancel that comes before the wait begins
    // still releases it, and a spurious wakeup does not.
    cv_.wait(lk, [&] { return released_; });
    return R"({"status":"approved","provider_txn_id":"pi_late"})";
  }
  std::string Cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string cancelled_;
  std::vector<std::string> requests_;
};

class DevicePayTest : public ::testing::Test {
 protected:
  // Registrations are made through free functions rather than held by the fixture, so without this
  // a bridge or collector from one test would still answer in the next.
  void TearDown() override {
    RegisterBridge(nullptr);
    RegisterResolver(nullptr);
    SetRemote(nullptr);
  }
  // A context that ends in d (a long time unless a test waits for it).
  std::pair<Context, CancelFunc> In(std::chrono::milliseconds d = std::chrono::minutes(2)) {
    return WithTimeout(Context::Background(), d);
  }
  // The standard valid payment, 750 minor units. The empty description matters to the check that
  // the key is left out of the request JSON.
  Result Pay(const Context& ctx) { return Collect(ctx, "stripe", 750, "try", "att-1", ""); }
};

// An answer that is not exactly one well-formed verdict becomes pending, not declined, since the
// card may have been charged. The long answer is valid JSON apart from its size: 70000 filler
// bytes exceed 64 KiB, which is 65536. An approval needs a transaction ID, while a decline passes
// without one.
TEST_F(DevicePayTest, BridgeVerdictsAreReadStrictly) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    Result want;
  };
  const std::vector<Case> cases = {
      {"approved 7.50",
       [](const std::string&) {
         return R"({"status":"approved","provider_txn_id":"pi_1","card_brand":"visa","last4":"4242"})";
       },
       {.Status = "approved", .ProviderTxnID = "pi_1", .CardBrand = "visa", .Last4 = "4242"}},
      {"declined", [](const std::string&) { return R"({"status":"declined","decline_code":"card_declined"})"; },
       {.Status = "declined", .DeclineCode = "card_declined"}},
      {"approved without a transaction", [](const std::string&) { return R"({"status":"approved"})"; },
       {.Status = "pending", .Reason = "bad_native_result"}},
      {"an unknown key",
       [](const std::string&) { return R"({"status":"declined","pan":"4242424242424242"})"; },
       {.Status = "pending", .Reason = "bad_native_result"}},
      {"a second value after it", [](const std::string&) { return R"({"status":"declined"} {"status":"approved"})"; },
       {.Status = "pending", .Reason = "bad_native_result"}},
      {"an unknown status", [](const std::string&) { return R"({"status":"maybe"})"; },
       {.Status = "pending", .Reason = "bad_native_result"}},
      {"no JSON", [](const std::string&) { return "ok"; }, {.Status = "pending", .Reason = "bad_native_result"}},
      {"an answer over 64 KiB",
       [](const std::string&) { return R"({"status":"declined","reason":")" + std::string(70000, 'x') + "\"}"; },
       {.Status = "pending", .Reason = "bad_native_result"}},
      {"a bridge that crashes",
       [](const std::string&) -> std::string { throw std::runtime_error("native side gone"); },
       {.Status = "pending", .Reason = "bad_native_result"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bridge = std::make_shared<scriptedBridge>();
    bridge->collect = c.answer;
    RegisterBridge(bridge);
    auto [ctx, cancel] = In();
    EXPECT_EQ(Pay(ctx), c.want);
    // Whatever the bridge answered, the request it received is the same; at(0) throws if none was
    // sent.
    auto sent = nlohmann::json::parse(bridge->Requests().at(0));
    EXPECT_EQ(sent["amount_minor"], 750);
    EXPECT_EQ(sent["idempotency_key"], "att-1");
    EXPECT_EQ(sent["currency"], "try");
    EXPECT_GT(sent["deadline_unix_ms"].get<int64_t>(), 0);
    EXPECT_FALSE(sent.contains("description"));
  }
}

TEST_F(DevicePayTest, ABridgeThatBlocksIsCancelledAtTheDeadline) {
  auto bridge = std::make_shared<scriptedBridge>();
  // Captures a raw pointer because the function is stored in the bridge itself: a shared_ptr here
  // would be a cycle that keeps the bridge alive for good.
  bridge->collect = [b = bridge.get()](const std::string&) { return b->Block(); };
  RegisterBridge(bridge);
  auto [ctx, cancel] = In(std::chrono::milliseconds(200));
  // Block answers "approved" once Cancel frees it, yet the result stays a pending timeout: an
  // approval that arrives after the deadline does not replace the verdict.
  EXPECT_EQ(Pay(ctx), (Result{.Status = "pending", .Reason = "timeout"}));
  EXPECT_EQ(bridge->Cancelled(), "att-1");
  // A collection whose caller gave up first.
  auto [gone, stop] = In();
  // Cancelled before the call, with two minutes still on the clock, so the reason tells a caller
  // who gave up from a deadline that passed. The bridge is still released from the first half and
  // cannot block here.
  stop();
  EXPECT_EQ(Pay(gone), (Result{.Status = "pending", .Reason = "context_cancelled"}));
}

// The first call has every argument wrong and still gets "not_foreground", which fixes the order
// of the checks. With a bridge registered, each later call spoils one argument: the provider's
// case, a zero amount, a currency of two letters or with a digit, an empty key, a missing
// deadline. The empty request list at the end shows that they are refused before the bridge is
// asked.
TEST_F(DevicePayTest, RequestsNoDeviceCanTake) {
  auto [ctx, cancel] = In();
  // Without a bridge and a reader nothing else is looked at.
  EXPECT_EQ(Collect(ctx, "Stripe", 0, "x", "", ""), (Result{.Status = "declined", .Reason = "not_foreground"}));
  auto bridge = std::make_shared<scriptedBridge>();
  bridge->collect = [](const std::string&) { return R"({"status":"declined"})"; };
  RegisterBridge(bridge);
  const Result bad{.Status = "declined", .Reason = "bad_request"};
  EXPECT_EQ(Collect(ctx, "Stripe", 750, "try", "k", ""), bad);
  EXPECT_EQ(Collect(ctx, "stripe", 0, "try", "k", ""), bad);
  EXPECT_EQ(Collect(ctx, "stripe", 750, "tr", "k", ""), bad);
  EXPECT_EQ(Collect(ctx, "stripe", 750, "t1y", "k", ""), bad);
  EXPECT_EQ(Collect(ctx, "stripe", 750, "try", "", ""), bad);
  EXPECT_EQ(Collect(Context::Background(), "stripe", 750, "try", "k", ""), bad) << "no deadline";
  EXPECT_TRUE(bridge->Requests().empty());
}

TEST_F(DevicePayTest, APhoneReaderCollectsThroughTheRemoteCollector) {
  struct remote final : RemoteCollector {
    std::string reader;
    Request req;
    Result CollectRemote(const Context&, const std::string& r, const Request& q) override {
      reader = r;
      req = q;
      return {.Status = "approved", .ProviderTxnID = "pi_9", .Last4 = "0005"};
    }
  };
  auto [ctx, cancel] = In();
  // The handle has to stay in a named variable: the reader applies to this thread until it is
  // dropped, and a discarded temporary would end it at once.
  auto scope = WithReader("reader-7");
  EXPECT_EQ(Pay(ctx), (Result{.Status = "declined", .Reason = "reader_unreachable"}));
  auto r = std::make_shared<remote>();
  SetRemote(r);
  EXPECT_EQ(Pay(ctx), (Result{.Status = "approved", .ProviderTxnID = "pi_9", .Last4 = "0005"}));
  EXPECT_EQ(r->reader, "reader-7");
  EXPECT_EQ(r->req.AmountMinor, 750);
  // Pay passes no deadline of its own, so a positive value here comes from the context.
  EXPECT_GT(r->req.DeadlineUnixMs, 0);
}

// Fixes the order of the checks: the manager first, then whether a resolver is registered, then
// the outcome word. "refunded" therefore gives "not_foreground" without a resolver and
// "bad_request" with one, and a null actor counts as no manager. The call count stays at zero
// until a request passes all three.
TEST_F(DevicePayTest, ResolveIsForManagersOnly) {
  struct actor final : Actor {
    bool manager;
    explicit actor(bool m) : manager(m) {}
    bool IsManager() const override { return manager; }
  };
  struct resolver final : Resolver {
    std::string answer = R"({"ok":true})";
    std::atomic<int> calls{0};
    std::string Resolve(const std::string&, const std::string&) override {
      ++calls;
      return answer;
    }
  };
  const actor cashier(false), manager(true);
  auto [ctx, cancel] = In();
  EXPECT_EQ(Resolve(ctx, &cashier, "stripe", "k", "charged"), std::pair(false, std::string("forbidden")));
  EXPECT_EQ(Resolve(ctx, nullptr, "stripe", "k", "charged"), std::pair(false, std::string("forbidden")));
  EXPECT_EQ(Resolve(ctx, &manager, "stripe", "k", "refunded"), std::pair(false, std::string("not_foreground")));
  auto res = std::make_shared<resolver>();
  RegisterResolver(res);
  EXPECT_EQ(Resolve(ctx, &cashier, "stripe", "k", "charged"), std::pair(false, std::string("forbidden")));
  EXPECT_EQ(Resolve(ctx, &manager, "stripe", "k", "refunded"), std::pair(false, std::string("bad_request")));
  EXPECT_EQ(res->calls, 0);
  EXPECT_EQ(Resolve(ctx, &manager, "stripe", "k", "not_charged"), std::pair(true, std::string()));
  // The resolver's answer is read as strictly as a verdict: an extra key turns even an "ok":true
  // into a failure.
  res->answer = R"({"ok":true,"extra":1})";
  EXPECT_EQ(Resolve(ctx, &manager, "stripe", "k", "charged"), std::pair(false, std::string("bad_native_result")));
}

}  // namespace
}  // namespace cv::devicepay
