// The client over a scripted native bridge: answers, each failure code, a
// crash and a call that blocks past the request's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>

#include "internal/bluetooth/bluetooth_internal.h"
#include "internal/dbtest/print.h"

namespace cv::bluetooth {
namespace {

// Runs the bridge-backed client over a scripted bridge and checks what reaches the bridge and what
// comes back. The fixture puts the scripted bridge into the process-wide slot before a test and
// empties the slot afterwards, and the client is dialled for "android", which picks up whatever
// the slot holds. Each bridge method goes through one scripted step that records the call and may
// then wait, throw or fail, in that order. The tests change the script between calls on the same
// client, so the order of these assignments matters.
class scriptedBridge final : public AndroidBridge {
 public:
  std::string list = "[]", scan = "[]";
  std::optional<Error> fail;
  bool crash = false;
  std::shared_ptr<std::latch> hold;  // a call waits on it when set
  std::atomic<int> entered{0};
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Status Forget(const std::string& a) override { return step("Forget " + a); }
  Status Pair(const std::string& a) override { return step("Pair " + a); }
  Result<std::string> ListDevices() override {
    if (auto st = step("ListDevices"); !st) return Fail(st.error());
    return list;
  }
  Result<std::string> Scan(int64_t ms) override {
    if (auto st = step("Scan " + std::to_string(ms)); !st) return Fail(st.error());
    return scan;
  }

 private:
  // The call is logged and counted before it can wait, throw or fail, so Calls() and entered also
  // cover calls that never produced an answer.
  Status step(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    ++entered;
    if (hold) hold->wait();
    if (crash) throw std::runtime_error("null object reference");
    if (fail) return Fail(*fail);
    return Ok();
  }
  // Guards the log because bridge calls run in a task of their own, while the test thread reads
  // the log through Calls().
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAndroidBridge(bridge_); }
  // The slot outlives the fixture. Left filled, it would hand this bridge to a later test that
  // expects no bridge to be registered.
  void TearDown() override { RegisterAndroidBridge(nullptr); }
  std::unique_ptr<Client> Dial() {
    auto c = newDBusClientFor("android");
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  std::shared_ptr<scriptedBridge> bridge_ = std::make_shared<scriptedBridge>();
  Context ctx_;
};

TEST_F(Bridge, AnswersAreDecodedAndPassedThrough) {
  bridge_->list = R"([{"address":"aa:bb:cc:dd:ee:01","name":"Pad","paired":true},{"address":"bad"}])";
  std::string many = "[";
  // Seventy valid addresses, from ...:00 to ...:45 in hex, so the cap of 64 has six to cut. None
  // has a name, which must not get a device dropped.
  for (int i = 0; i < 70; ++i) many += fmt::format(R"({}{{"address":"00:00:00:00:00:{:02X}"}})", i ? "," : "", i);
  bridge_->scan = many + "]";
  auto c = Dial();
  auto list = c->ListDevices(ctx_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<Device>{{.Address = "AA:BB:CC:DD:EE:01", .Name = "Pad", .Paired = true}}));
  auto scan = c->Scan(ctx_, std::chrono::seconds(10));
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->size(), 64u);
  EXPECT_TRUE(c->Pair(ctx_, "AA:BB:CC:DD:EE:01"));
  EXPECT_TRUE(c->Forget(ctx_, "AA:BB:CC:DD:EE:01"));
  // The bridge counts in milliseconds, so ten seconds arrive as 10000. The addresses go through in
  // their normalised form.
  EXPECT_EQ(bridge_->Calls(), (std::vector<std::string>{"ListDevices", "Scan 10000", "Pair AA:BB:CC:DD:EE:01",
                                                      "Forget AA:BB:CC:DD:EE:01"}));
  EXPECT_TRUE(c->Close());

  bridge_->list = "{\"not\":\"a list\"}";
  auto bad = c->ListDevices(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bluetooth: android bridge ListDevices returned malformed device JSON"));
}

TEST_F(Bridge, FailuresByCodeCarryTheOperationAndTheBridgesMessage) {
  struct Case {
    std::string code;
    const Error* fixed;
  } cases[] = {{"ACCESS_DENIED", &ErrAccessDenied},       {"UNAVAILABLE", &ErrNotAvailable},
               {"NOT_FOUND", &ErrDeviceNotFound},         {"PAIRING_FAILED", &ErrPairingFailed},
               {"ADAPTER_OFF", &ErrAdapterOff},           {"PERMISSION_REQUIRED", &ErrPermissionRequired},
               {"FORGET_UNSUPPORTED", &ErrForgetUnsupported}};
  auto c = Dial();
  for (const auto& k : cases) {
    // The code in front selects the fixed error and is then replaced by that error's message.
    // "NOT_FOUND: from the tablet" ends as the operation, the text of ErrDeviceNotFound and "from
    // the tablet".
    bridge_->fail = Error(k.code + ": from the tablet");
    auto st = c->Pair(ctx_, "AA:BB:CC:DD:EE:01");
    ASSERT_FALSE(st) << k.code;
    EXPECT_TRUE(Is(st.error(), *k.fixed)) << k.code;
    EXPECT_EQ(st.error().message(), "bluetooth: android bridge Pair: " + k.fixed->message() + ": from the tablet");
  }
  // An unknown code stays in the text as it came, but the operation is still put in front.
  bridge_->fail = Error("SOMETHING_ELSE: odd");
  auto other = c->ListDevices(ctx_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "bluetooth: android bridge ListDevices: SOMETHING_ELSE: odd");
  auto forget = c->Forget(ctx_, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(forget.error().message(), "bluetooth: android bridge Forget: SOMETHING_ELSE: odd");
}

TEST_F(Bridge, ACrashIsAnErrorAndABlockedCallEndsWithTheRequest) {
  bridge_->crash = true;
  auto c = Dial();
  auto crashed = c->Scan(ctx_, std::chrono::seconds(1));
  ASSERT_FALSE(crashed);
  EXPECT_NE(crashed.error().message().find("null object reference"), std::string::npos) << crashed.error();
  bridge_->crash = false;

  bridge_->hold = std::make_shared<std::latch>(1);
  auto [ctx, cancel] = WithCancel(Context{});
  // The crashed scan above already counted as one entry, so the second entry is the blocked scan.
  // Cancelling sooner could end the request before the bridge was called, and the call count at
  // the end would be wrong.
  std::thread late([&, cancel = cancel] {
    // Only once the bridge holds the call does the request end.
    while (bridge_->entered < 2) std::this_thread::yield();
    cancel();
  });
  bridge_->scan = R"([{"address":"AA:BB:CC:DD:EE:09","name":"late"}])";
  auto blocked = c->Scan(ctx, std::chrono::seconds(1));
  late.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrCanceled)) << blocked.error();
  // Lets the bridge call that is still waiting return, which nothing else here would do. The latch
  // stays at zero, so later calls would pass straight through.
  bridge_->hold->count_down();  // the late answer goes nowhere

  auto ended = c->Pair(ctx, "AA:BB:CC:DD:EE:01");
  EXPECT_TRUE(!ended && Is(ended.error(), ErrCanceled));
  // The two are the crashed scan and the blocked one; the Pair on the cancelled context adds none.
  EXPECT_EQ(bridge_->Calls().size(), 2u) << "an ended request calls nothing";
}

}  // namespace
}  // namespace cv::bluetooth
