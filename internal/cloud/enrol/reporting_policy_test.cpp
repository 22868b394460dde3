/*
 * Tests which refusal reason wins, how long the background registration loop waits, and what is
 * remembered about the notice and the program version. The policy cases run over a plain map; the
 * others use the enrolment fixture with database settings and a scripted cloud. AutoRegisterTest
 * runs the loop on the test's own thread with replaced jitter and waits, so a hook called during a
 * wait can change what the next pass sees. One test lets the real loop run and wakes it through
 * the notice.
 */
#include "internal/cloud/enrol/reporting_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/dbtest/log_capture.h"
#include "internal/cloud/enrol/fake_listeners_test.h"

namespace cv::enroll {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ReportingPolicy, TheFirstReasonThatAppliesIsAnswered) {
  const std::map<std::string, std::string> ready = {{"setup.completed", "true"},
                                                    {"registration.notice_shown_at", "2026-01-01T00:00:00Z"},
                                                    {"registration.notice_version", "checkin-notice-v2"},
                                                    {"store.country", "DE"}};
  // An empty want means allowed. Cases with two obstacles fix the order: a stopped replica answers
  // "stopped", an unfinished setup in a denied country "setup_incomplete". The test flag lifts
  // "dev_build" and the never flag for a development build, but neither demo nor a release's never
  // flag.
  struct Case {
    const char* name;
    const char* version;
    Runtime flags;
    std::map<std::string, std::string> change;
    const char* want;
  } cases[] = {
      {"a release build that may", "0.36.3", {}, {}, ""},
      {"a release with blanks and a v", " v1.2.3 ", {}, {}, ""},
      {"a release candidate", "0.36.3-rc1", {}, {}, "dev_build"},
      {"two numbers", "1.2", {}, {}, "dev_build"},
      {"a development build for tests", "dev", {.configured = true, .e2e_auto_register = true}, {}, ""},
      {"tests lift the never flag too", "dev",
       {.configured = true, .never_register = true, .e2e_auto_register = true}, {}, ""},
      {"a release never registers when told so", "0.36.3",
       {.configured = true, .never_register = true, .e2e_auto_register = true}, {}, "never_register"},
      {"demo even for tests", "dev", {.configured = true, .demo = true, .e2e_auto_register = true}, {}, "demo"},
      {"stopped", "0.36.3", {}, {{"registration.stopped", " true "}}, "stopped"},
      {"stopped in capitals is not", "0.36.3", {}, {{"registration.stopped", "TRUE"}}, ""},
      {"a stopped replica", "0.36.3", {}, {{"registration.stopped", "true"}, {"sync.primary_url", "https://m"}},
       "stopped"},
      {"setup not finished in a denied country", "0.36.3", {},
       {{"setup.completed", ""}, {"store.country", "IR"}}, "setup_incomplete"},
      {"an older notice", "0.36.3", {}, {{"registration.notice_version", "checkin-notice-v1"}}, "notice_not_shown"},
      {"a notice without its time", "0.36.3", {}, {{"registration.notice_shown_at", " "}}, "notice_not_shown"},
      {"the denied country in any case", "0.36.3", {}, {{"store.country", " ir "}}, "country_denied"},
      {"a three-letter country", "0.36.3", {}, {{"store.country", "IRN"}}, ""},
      {"a replica", "0.36.3", {}, {{"sync.primary_url", " https://main.local "}}, "replica"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> settings = ready;
    for (const auto& [k, v] : c.change) settings[k] = v;
    auto get = [&](std::string_view key) {
      auto it = settings.find(std::string(key));
      return it == settings.end() ? std::string() : it->second;
    };
    // Blanks around a value are dropped, but " true " stops while "TRUE" does not. The country is
    // compared without case and as a whole, so "IRN" is not taken for "IR".
    EXPECT_EQ(reportingAllowedWith(&c.flags, get, c.version), c.want) << c.name;
  }
}

// After n failures the wait is 30 s doubled n-1 times, capped at 600 s: the sixth would be 960 s
// and becomes 600 s. The cap must hold after the jitter too, or the longest waits would pass ten
// minutes.
TEST(ReportingPolicy, BackOffDoublesToTenMinutesAndJitterNeverPassesIt) {
  setJitterForTest([] { return 0.0; });
  std::vector<std::chrono::nanoseconds> plain;
  for (int n = 1; n <= 7; ++n) plain.push_back(autoBackoff(n));
  EXPECT_THAT(plain, ElementsAre(30s, 60s, 120s, 240s, 480s, 600s, 600s));
  setJitterForTest([] { return 0.2 - 1e-9; });
  for (int n = 1; n <= 7; ++n) EXPECT_LE(autoBackoff(n), 600s) << n;
  EXPECT_GT(autoBackoff(1), 35s);
  setJitterForTest([] { return -0.2; });
  EXPECT_EQ(autoBackoff(1), 24s);
  // An empty function brings the built-in jitter back. The fifth wait is 480 s, so up to a fifth
  // either way gives 384 s to just under 576 s.
  setJitterForTest({});
  for (int i = 0; i < 200; ++i) {
    auto d = autoBackoff(5);
    EXPECT_GE(d, 384s);
    EXPECT_LT(d, 576s);
  }
}

// Starts from a till that is allowed to register. Waits return at once and are written down, so a
// test reads the loop's timing from waits_ without spending it.
class AutoRegisterTest : public EnrolTest {
 protected:
  void SetUp() override {
    EnrolTest::SetUp();
    Put("setup.completed", "true");
    Put("marketplace.public_key", kKey);
    ASSERT_TRUE(MarkNoticeShown(ctx_, settings_, clock::Now()));
    setJitterForTest([] { return 0.0; });
    // The hook runs with mu_ held, so on_wait_ may read waits_ but must not lock mu_ again: one
    // thread cannot take a std::mutex twice.
    setWaitForTest([this](const Context& c, std::chrono::nanoseconds d, bool) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      if (on_wait_) on_wait_();
      return !c.Done();
    });
  }
  // The loop on this thread until it ends.
  void RunLoop(const config::Config& cfg) { autoRegisterLoop(ctx_, cfg, settings_); }

  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::function<void()> on_wait_;
};

// Six replies make five waits: the three 500s wait 30, 60 and 120 s, the live device 60 s, the 502
// as fourth counted failure 240 s, and the 403 ends the loop without a wait.
TEST_F(AutoRegisterTest, FailuresBackOffAndLogOncePerClassUntilTheCloudSaysItServesNot) {
  auto cfg = Start();
  for (auto reply : {FakeCloud::Refused(500, "down"), FakeCloud::Refused(500, "down"), FakeCloud::Refused(500, "down"),
                     FakeCloud::Refused(409, "device_live", R"({"usable_from":"2099-01-01T00:00:00Z"})"),
                     FakeCloud::Refused(502, "gateway"), FakeCloud::Refused(403, "service_unavailable")}) {
    cloud_.Script("POST", "/api/v1/stores/register", reply);
  }
  // The live device blocks registrations for a while; here the block ends at its wait.
  on_wait_ = [&] {
    // The fourth wait is the one after the 409. Its block reaches to 2099, so unless it is cleared
    // here the next pass would still find registration blocked.
    if (waits_.size() == 4) {
      ASSERT_TRUE(settings_.Set(ctx_, "marketplace.device_register_blocked_until", ""));
    }
  };
  dbtest::LogCapture log;
  RunLoop(cfg);
  EXPECT_THAT(waits_, ElementsAre(30s, 60s, 120s, 60s, 240s)) << "a live device waits 60 s and counts no failure";
  EXPECT_EQ(cloud_.Count("/api/v1/stores/register"), 6);
  EXPECT_EQ(log.Matching("automatic registration failed").size(), 2u) << "500, then 502";
  EXPECT_EQ(log.Matching("another till is live with this identity").size(), 1u);
  EXPECT_EQ(log.Matching("the cloud does not serve this shop; automatic registration stops").size(), 1u);
  EXPECT_FALSE(CurrentStatus().Registered);
}

TEST_F(AutoRegisterTest, AHeldLoopRegistersAtTheKickAnonymously) {
  auto cfg = Start();
  cloud_.SetRegister(FakeCloud::Registered("store-1", "m-1", "tok-1"));
  int hooks = 0;
  testing::OnCredentialChanged([&] { ++hooks; });
  // The hold is in place before the loop starts, so the first pass has to wait; the release then
  // comes from inside that wait.
  HoldRegistration();
  on_wait_ = [] { ReleaseRegistration(); };
  dbtest::LogCapture log;
  RunLoop(cfg);
  EXPECT_THAT(waits_, ElementsAre(60s)) << "held: one wait, then the kick's pass registers";
  EXPECT_TRUE(CurrentStatus().Registered);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(Setting("registration.auto_registered"), "true");
  auto sent = LastSent("/api/v1/stores/register");
  // Anonymous means that the names are absent from the request, not merely empty.
  EXPECT_FALSE(sent.contains("store_name"));
  EXPECT_FALSE(sent.contains("device_name"));
  EXPECT_EQ(log.Matching("enrolment: this till registered itself with the cloud").size(), 1u);
  // Registered: the next loop ends at once.
  waits_.clear();
  RunLoop(cfg);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(CurrentCardStatus(ctx_, settings_).first, "registered");
  Put("registration.stopped", "true");
  EXPECT_EQ(CurrentCardStatus(ctx_, settings_).first, "paused");
}

// Built on the plain fixture, because AutoRegisterTest already marks the notice and replaces the
// wait, the two things this test needs untouched.
TEST_F(EnrolTest, TheRealLoopWakesAtAKick) {
  Put("setup.completed", "true");
  Put("marketplace.public_key", kKey);
  cloud_.SetRegister(FakeCloud::Registered("store-1", "m-1", "tok-1"));
  // The notice is not shown yet: the loop waits its minute ...
  Start(cfg_, true);
  EXPECT_FALSE(CurrentStatus().Registered);
  // ... until the notice is marked, which kicks it.
  ASSERT_TRUE(MarkNoticeShown(ctx_, settings_, clock::Now()));
  ASSERT_TRUE(testsupport::Eventually([] { return CurrentStatus().Registered; }));
  EXPECT_EQ(Setting("registration.notice_version"), "checkin-notice-v2");
  EXPECT_FALSE(NoticePending());
}

TEST_F(EnrolTest, TheNoticeAndTheVersionAreRecordedOnce) {
  Put("setup.completed", "true");
  Put("registration.notice_version", "checkin-notice-v1");
  Put("registration.notice_shown_at", "2025-01-01T00:00:00Z");
  // A recorded time alone is not enough: it belongs to the older notice, so the current one is
  // still pending.
  PublishNoticePending(ctx_, settings_);
  EXPECT_TRUE(NoticePending());
  Time at = ToTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
  // The recorded version differs, so the 2025 time is replaced. The call an hour later finds the
  // current version and keeps the first time.
  ASSERT_TRUE(MarkNoticeShown(ctx_, settings_, at));
  EXPECT_EQ(Setting("registration.notice_shown_at"), "2026-03-01T00:00:00Z");
  ASSERT_TRUE(MarkNoticeShown(ctx_, settings_, at + 1h));
  EXPECT_EQ(Setting("registration.notice_shown_at"), "2026-03-01T00:00:00Z") << "shown once";

  std::vector<std::pair<std::string, std::string>> changes;
  auto record = [&](const Context&, std::string_view from, std::string_view to) {
    changes.emplace_back(from, to);
  };
  ReportVersionChange(ctx_, cfg_, settings_, record);
  EXPECT_TRUE(changes.empty()) << "a first start reports no change";
  EXPECT_EQ(Setting("registration.last_reported_version"), "0.36.3");
  Put("registration.last_reported_version", "0.36.2");
  ReportVersionChange(ctx_, cfg_, settings_, record);
  EXPECT_THAT(changes, ElementsAre(std::pair<std::string, std::string>{"0.36.2", "0.36.3"}));
  // Not allowed to report: a release still moves the remembered version on.
  Put("registration.last_reported_version", "0.36.1");
  // The count stays at one while 0.36.1 still gives way to 0.36.3, so lifting the stop later does
  // not bring up an old change.
  Put("registration.stopped", "true");
  ReportVersionChange(ctx_, cfg_, settings_, record);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(Setting("registration.last_reported_version"), "0.36.3");
}

}  // namespace
}  // namespace cv::enroll
