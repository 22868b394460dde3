// An additional till following its main till's version: the decision, what
// it reports and shows, its ticks, and the main till's "update now" over a
// real link on loopback.
#include <functional>
#include <thread>

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/fleet/tills_repo.h"
#include "internal/pages/update_answers.h"
#include "internal/pages/updatescreens/updates_fixture_test.h"
#include "internal/tilllink/client.h"
#include "internal/tilllink/hub.h"
#include "internal/updates/release.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "tests/support/eventually.h"

namespace cv::pages::updatescreens {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::UpdatesTest;

// The baseline for the tables below: an additional till one release behind with nothing in its
// way, which followDecision answers with an install and the reason "follow". A case changes just
// the fields it is about, so a new input that can block an install needs a harmless value here.
followInputs Behind() {
  return {.Replica = true, .OwnVersion = "0.36.3", .MainTillVersion = "0.37.0", .ChecksOn = true,
          .CanSelfUpdate = true, .WaitOver = true};
}

// The number in a label is the rule's place in followDecision's order, and a rule may have several
// rows. The reason shows which rule answered, so it matters as much as the yes or no. Row 3 sets
// "v0.36.3" against "0.36.3" and expects them to count as the same version.
TEST(FollowDecision, FirstMatchingRowWins) {
  struct Case {
    std::string label;
    std::function<void(followInputs&)> set;
    bool install;
    std::string reason;
  } cases[] = {
      {"1 not an additional till", [](auto& in) { in.Replica = false; }, false, "not_replica"},
      {"2 a development main till", [](auto& in) { in.MainTillVersion = "dev"; }, false, "not_release"},
      {"2 a development build here", [](auto& in) { in.OwnVersion = "dev"; }, false, "not_release"},
      {"3 not newer", [](auto& in) { in.MainTillVersion = "v0.36.3"; }, false, "not_newer"},
      {"4 checks off in the build", [](auto& in) { in.ChecksOn = false; }, false, "off"},
      {"5 switched off on the main till", [](auto& in) { in.AutoEnabled = "false"; }, false, "off"},
      {"6 cannot update itself", [](auto& in) { in.CanSelfUpdate = false; }, false, "unsupported"},
      {"7 tried by this process", [](auto& in) { in.LastAttempt = "0.37.0"; }, false, "attempted"},
      {"8 done but still behind", [](auto& in) { in.Attempted = "v0.37.0"; }, false, "no_effect"},
      {"9 outside the night window", [](auto& in) { in.Policy = "nightly"; }, false, "nightly_wait"},
      {"10 this window spent", [](auto& in) {
         // The window's date equals the date of the last attempt, so this night is used up. The
         // reason is the same "attempted" that rule 7 gives for a version this process has already
         // tried.
         in.Policy = "nightly";
         in.InSlot = true;
         in.Slot = in.LastSlot = "2027-01-10";
       }, false, "attempted"},
      {"11 the random wait", [](auto& in) { in.WaitOver = false; }, false, "jitter_wait"},
      {"12 a sale is open", [](auto& in) { in.Busy = true; }, false, "busy"},
      {"13 update now passes the schedule's rules", [](auto& in) {
         // Four blocks at once, which alone would answer "off", "attempted", "no_effect" and
         // "jitter_wait". The request has to pass them together.
         in.UpdateNow = true;
         in.AutoEnabled = "false";
         in.LastAttempt = in.Attempted = "0.37.0";
         in.WaitOver = false;
       }, true, "update_now"},
      {"13 but not an open sale", [](auto& in) {
         // A request lifts the schedule's rules but not the conditions of this row and the next:
         // no open sale, and an install that is able to update itself.
         in.UpdateNow = true;
         in.Busy = true;
       }, false, "busy"},
      {"13 nor an install that cannot update", [](auto& in) {
         in.UpdateNow = true;
         in.CanSelfUpdate = false;
       }, false, "unsupported"},
      {"14 otherwise", [](auto&) {}, true, "follow"},
      {"14 in the night window", [](auto& in) {
         // WaitOver stays false to show that the random wait does not apply inside a nightly
         // window. LastSlot is the night before, so this window is unspent.
         in.Policy = "nightly";
         in.InSlot = true;
         in.Slot = "2027-01-10";
         in.LastSlot = "2027-01-09";
         in.WaitOver = false;
       }, true, "follow"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one row's changes out of the next.
    followInputs in = Behind();
    c.set(in);
    auto [install, reason] = followDecision(in);
    EXPECT_EQ(install, c.install) << c.label;
    EXPECT_EQ(reason, c.reason) << c.label;
  }
}

// "applying" counts as a running install only when LastAttempt names the version too; with
// Attempted alone it is left over from an earlier run and reads as "idle". Attempted without an
// error, while the till still runs 0.36.3, means an install without effect: the line is "failed"
// although the state stays "idle".
TEST(FollowDecision, ReportLineAndInstallability) {
  struct Case {
    std::string label;
    std::function<void(followInputs&)> set;
    std::string state, line;
    bool can_install;
  } cases[] = {
      {"following", [](auto&) {}, "idle", "follows", true},
      {"not behind", [](auto& in) { in.MainTillVersion = "0.36.3"; }, "idle", "follows", true},
      {"installing", [](auto& in) { in.Attempted = in.LastAttempt = "0.37.0"; in.FollowError = "applying"; },
       "downloading", "follows", true},
      {"installing behind a sale", [](auto& in) {
         // The attempt is this process's own and under way, but the open sale turns "downloading"
         // into "waiting-safe-moment".
         in.Attempted = in.LastAttempt = "0.37.0";
         in.FollowError = "applying";
         in.Busy = true;
       }, "waiting-safe-moment", "follows", true},
      {"an attempt of an earlier run", [](auto& in) { in.Attempted = "0.37.0"; in.FollowError = "applying"; }, "idle",
       "follows", true},
      {"failed", [](auto& in) { in.Attempted = "0.37.0"; in.FollowError = "failed:network"; }, "failed:network", "failed",
       false},
      {"failed at night", [](auto& in) {
         // The nightly policy changes just the line, to "failed_nightly"; the state still carries
         // the stored error unchanged.
         in.Attempted = "0.37.0";
         in.FollowError = "failed:checksum";
         in.Policy = "nightly";
       }, "failed:checksum", "failed_nightly", false},
      {"done without effect", [](auto& in) { in.Attempted = "0.37.0"; }, "idle", "failed", false},
      {"cannot update", [](auto& in) { in.CanSelfUpdate = false; }, "failed:unsupported", "manual", false},
      {"a sale holds it", [](auto& in) { in.Busy = true; }, "waiting-safe-moment", "follows", true},
      {"off on the main till", [](auto& in) { in.AutoEnabled = "false"; }, "idle", "main_off", false},
      {"checks off", [](auto& in) { in.ChecksOn = false; }, "idle", "checks_off", false},
  };
  for (const auto& c : cases) {
    followInputs in = Behind();
    c.set(in);
    EXPECT_EQ(followReportState(in), c.state) << c.label;
    EXPECT_EQ(followLine(in), c.line) << c.label;
    EXPECT_EQ(followCanInstall(in), c.can_install) << c.label;
  }
  // The first argument wins when it is not empty, otherwise the second one counts; blanks around
  // either are trimmed.
  EXPECT_EQ(followTargetOf(" 0.37.1 ", "0.37.0"), "0.37.1");
  EXPECT_EQ(followTargetOf("", " 0.37.0 "), "0.37.0") << "the stored version while the link is down";
}

// A non-empty sync.primary_url makes the fixture's till an additional one: autoUpdateTick then
// hands over to followTick and leaves the nightly window of a main till alone.
class FollowTest : public UpdatesTest {
 protected:
  void SetUp() override {
    UpdatesTest::SetUp();
    Store("sync.primary_url", "https://main.local:8080");
    // The version to follow while no link supplies one. LinkedFollowTest blanks it again so that
    // its version can come from the link alone.
    Store("sync.main_version", "0.37.0");
  }
};

// Walks one version through the random wait, the install, the block on a second try and a restart.
// The times are passed in, so nothing here sleeps.
TEST_F(FollowTest, NextIdleInstallsTheMainTillsVersionOnce) {
  std::atomic<int> waits{0};
  // The first draw is 60 seconds and later ones are 0. The tick at t + 59s is therefore still
  // waiting and the one at t + 60s installs, while after the reset further down the new draw of 0
  // lets the same tick install.
  updateOps().random = [&](int lo, int hi) {
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 120);
    return waits.fetch_add(1) == 0 ? 60 : 0;
  };
  TimePoint t = At(2027, 1, 10, 12, 0);
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_TRUE(Installs().empty()) << "the first tick arms a random wait";
  autoUpdateTick(ctx_, deps_, sale_services_, t + 59s);
  EXPECT_TRUE(Installs().empty());
  autoUpdateTick(ctx_, deps_, sale_services_, t + 60s);
  EXPECT_EQ(Installs(), std::vector<std::string>{"0.37.0"}) << "exactly the main till's version";
  EXPECT_EQ(waits.load(), 1) << "the wait is drawn once per version";
  EXPECT_EQ(Stored("update.follow_attempted"), "0.37.0");
  EXPECT_EQ(Stored("update.follow_error"), "") << "the attempt ended without error";

  FailInstallsWith(Fail(Errorw("Get \"x\": Could not connect", {updates::ErrNetwork})));
  // With the stored attempt blanked, what still blocks the next tick is this process's own memory
  // of having tried 0.37.0. resetFollowForTest drops that memory, as a restart would.
  Store("update.follow_attempted", "");
  autoUpdateTick(ctx_, deps_, sale_services_, t + 120s);
  EXPECT_EQ(Installs().size(), 1u) << "one attempt per version and process";
  resetFollowForTest();
  autoUpdateTick(ctx_, deps_, sale_services_, t + 180s);
  EXPECT_EQ(Installs().size(), 2u) << "a restart tries once more";
  EXPECT_EQ(Stored("update.follow_error"), "failed:network");
  // The inputs are read back from the settings, so this checks that the failure stored by the tick
  // is also what the till reports and shows.
  EXPECT_EQ(followReportState(followInputsAt(ctx_, deps_, sale_services_, t + 180s)), "failed:network");
  EXPECT_EQ(followLine(followInputsAt(ctx_, deps_, sale_services_, t + 180s)), "failed");
}

// The window's date is stored in update.auto_last_attempt, unlike the memory that
// resetFollowForTest clears. That is why the tick at 03:40 stays quiet after the reset, and why
// the failed install at 03:20 has used up the night all the same.
TEST_F(FollowTest, NightlyFollowsInThisTillsWindowOnly) {
  Store("update.fleet_follow", "nightly");
  Store("update.auto_time", "03:17");
  autoUpdateTick(ctx_, deps_, sale_services_, At(2027, 1, 10, 3, 16));
  EXPECT_TRUE(Installs().empty());
  // An error that carries no special kind is stored as the general "failed:download", in contrast
  // to the network error above.
  FailInstallsWith(Fail(Error("download: HTTP 500")));
  autoUpdateTick(ctx_, deps_, sale_services_, At(2027, 1, 10, 3, 20));
  EXPECT_EQ(Installs().size(), 1u);
  EXPECT_EQ(Stored("update.auto_last_attempt"), "2027-01-10");
  EXPECT_EQ(Stored("update.follow_error"), "failed:download");
  resetFollowForTest();
  autoUpdateTick(ctx_, deps_, sale_services_, At(2027, 1, 10, 3, 40));
  EXPECT_EQ(Installs().size(), 1u) << "none again that night, even after a restart";
  autoUpdateTick(ctx_, deps_, sale_services_, At(2027, 1, 11, 3, 20));
  EXPECT_EQ(Installs().size(), 2u) << "the next night tries again";
}

// onFleetUpdate takes the requested version, the now flag and the main till's version as known
// here. The request is accepted when the first and last agree and the flag is set; a leading "v"
// makes no difference.
TEST_F(FollowTest, AnUpdateRequestMustNameTheMainTillsVersion) {
  Store("update.auto_enabled", "false");
  TimePoint t = At(2027, 1, 10, 12, 0);
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_TRUE(Installs().empty()) << "following is off";
  onFleetUpdate(plugins_, "0.38.0", true, "0.37.0");
  onFleetUpdate(plugins_, "0.37.0", false, "0.37.0");
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_TRUE(Installs().empty()) << "another version, or no now flag, is ignored";
  onFleetUpdate(plugins_, "v0.37.0", true, "0.37.0");
  // A wait of zero cannot wait for a late signal, so it succeeds only if onFleetUpdate has already
  // raised the wake.
  EXPECT_TRUE(plugins_.UpdateWake->Wait(ctx_, 0ns)) << "the scheduler is woken at once";
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_EQ(Installs(), std::vector<std::string>{"0.37.0"}) << "update now passes the switched-off schedule";
}

// The main till's hub and this till's link client over plain WebSocket on
// loopback: the hello carries the main till's version, and "update now"
// travels as a "fleet" message.
class LinkedFollowTest : public FollowTest {
 protected:
  // Builds both ends in one process: tills, hub, server, client, then the thread that links them.
  // The client's callbacks use client_ themselves, so Run must not start before client_ is
  // assigned.
  void SetUp() override {
    FollowTest::SetUp();
    Store("sync.main_version", "");
    // The order matters to the tests: till_ids_[0] is the till that links, till_ids_[1] is
    // enrolled but stays without a link.
    for (std::string name : {"Linked", "Quiet"}) {
      auto till = fleet::TillsRepo().EnrolTillPrefix(ctx_, *deps_.Db, name, fleet::BearerHash(name), "additional", "");
      ASSERT_TRUE(till) << till.error().message();
      till_ids_.push_back(till->ID);
    }
    hub_ = std::make_shared<tilllink::Hub>(tilllink::HubOptions{
        .Hello = [](const Context&, std::string_view) { return tilllink::Hello{.role = "main", .version = "0.37.0"}; }});
    // Every connection on the link path is served as till_ids_[0], whatever the client says about
    // itself.
    main_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      if (r.path() == "/api/sync/link") return hub_->Serve(w, r, till_ids_[0]);
      w.WriteHeader(404);
    });
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
    // read back for the base URL.
    auto l = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    std::string base = fmt::format("http://127.0.0.1:{}", l->port());
    // Serving ends at the test's shutdown; how it ended is not under test.
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)main_->Serve(std::move(l)); });
    client_ = std::make_unique<tilllink::Client>(tilllink::ClientOptions{
        .TargetOf =
            [base](const Context&) {
              return std::optional<tilllink::Target>({base, "bearer"});
            },
        .Probe = [](const Context&, const tilllink::Target&) -> Result<int> { return 1; },
        .HelloOf =
            [](const Context&) {
              return tilllink::Hello{.till_id = "till-2", .role = "additional", .version = "0.36.3"};
            },
        .OnFleet =
            [this](const Context&, const tilllink::FleetPayload& f) {
              // The version to compare with is the one the client heard in the hub's hello, so a
              // request can match only after that hello has arrived.
              onFleetUpdate(plugins_, f.target, f.now, client_->Status().MainVersion);
            },
    });
    ::cv::pages::testing::FakeLinksOf(deps_).main_version = [this] {
      // A lost link answers with an empty version, not the last one heard, which lets the stored
      // version take over.
      auto st = client_->Status();
      return st.Linked ? st.MainVersion : std::string();
    };
    links_.Link = hub_;
    auto [ctx, cancel] = WithCancel(ctx_);
    link_ctx_ = ctx;
    cancel_ = cancel;
    linking_ = std::thread([this] { client_->Run(link_ctx_); });
    // Linking happens on other threads. Without this wait a test could tick before the main till's
    // version is known and find nothing to follow.
    ASSERT_TRUE(testsupport::Eventually([&] { return client_->Status().Linked && !client_->Status().MainVersion.empty(); }));
  }
  // The order matters: cancelling makes the client's Run return, so its join can end, and the
  // server is shut down before the thread that serves it is joined. The hub is withdrawn from
  // links_ in between.
  void TearDown() override {
    cancel_();
    linking_.join();
    hub_->Close();
    links_.Link = nullptr;
    // The test's own server goes with it; how it stopped is not under test.
    (void)main_->Shutdown(std::chrono::steady_clock::now() + 5s);
    serving_.join();
    FollowTest::TearDown();
  }
  std::shared_ptr<tilllink::Hub> hub_;
  std::unique_ptr<http::Server> main_;
  std::unique_ptr<tilllink::Client> client_;
  std::vector<std::string> till_ids_;
  // Both must be joined in TearDown, since destroying a std::thread that is still joinable ends
  // the program.
  std::thread serving_, linking_;
  Context link_ctx_;
  CancelFunc cancel_;
};

TEST_F(LinkedFollowTest, TheAdditionalTillFollowsTheLinkedMainTill) {
  TimePoint t = At(2027, 1, 10, 12, 0);
  EXPECT_EQ(followTarget(ctx_, deps_), "0.37.0") << "the version the link heard";
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_EQ(Installs(), std::vector<std::string>{"0.37.0"}) << "next_idle with a wait of 0 installs in the same tick";

  // Switched off on the main till, only its "update now" moves the till.
  Store("update.auto_enabled", "false");
  // Clears this process's memory of the first install, so the next tick is not held back by that
  // but by the switched-off schedule, whose rule comes before the one for a finished attempt.
  resetFollowForTest();
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_EQ(Installs().size(), 1u);
  ASSERT_TRUE(hub_->RequestUpdate(till_ids_[0], "0.37.0"));
  // The request crosses a real socket, so the test waits for the wake with a limit before it
  // ticks; ticking at once could run ahead of the message.
  ASSERT_TRUE(plugins_.UpdateWake->Wait(ctx_, testsupport::kHangLimit)) << "the fleet message wakes the scheduler";
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_EQ(Installs(), (std::vector<std::string>{"0.37.0", "0.37.0"}));

  // The main till's route: the linked till is asked, the quiet one is not linked.
  Store("sync.primary_url", "");
  auto asked = PostForm("/api/tills/" + till_ids_[0] + "/update-now", manager_token_, {});
  EXPECT_EQ(asked.status, 200) << asked.body;
  // The target is 0.36.3, not the 0.37.0 that the hub's hello announced.
  EXPECT_EQ(asked.body, R"({"data":{"target":"0.36.3","till_id":")" + till_ids_[0] + R"("},"error":null})" "\n");
  ASSERT_EQ(AuditRows("update_requested").size(), 1u);
  auto quiet = PostForm("/api/tills/" + till_ids_[1] + "/update-now", manager_token_, {});
  // An enrolled till without a link gives 409, which the caller may retry, while an id that is not
  // enrolled gives 404.
  EXPECT_EQ(quiet.status, 409);
  EXPECT_EQ(quiet.Header("X-CV-Response"), "refused");
  EXPECT_EQ(quiet.body, "That till is not connected right now. Try again when it is online.\n");
  EXPECT_EQ(PostForm("/api/tills/nobody/update-now", manager_token_, {}).status, 404);
}

}  // namespace
}  // namespace cv::pages::updatescreens
