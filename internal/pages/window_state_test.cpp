// The window-mode routes as the desktop shell and the pages use them: the
// long poll with its adoption and held places, the input heartbeat, the F11
// toggle, and the two scripts of every base-layout page.
#include "internal/pages/window_state.h"
#include "internal/render/fake_page_rules_test.h"

#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/assets/assets.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/render/funcs.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/shell_channel.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/window_controller.h"
#include "tests/support/eventually.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;

// A window controller whose commands all succeed without doing anything, so a test sees only how
// often a heartbeat was forwarded and can choose that the forward fails.
class HeartbeatController final : public WindowController {
 public:
  Status ApplyMode(std::string_view) override { return Ok(); }
  Status ExitToOS() override { return Ok(); }
  // The count goes up before the outcome is chosen, so a forward that fails is counted too.
  Status RecordInputHeartbeat() override {
    ++heartbeats;
    return fail ? Status(Fail(Error("desktop shell control channel unreachable: connection refused"))) : Ok();
  }
  Status ReleaseKiosk() override { return Ok(); }
  std::atomic<int> heartbeats{0};
  bool fail = false;
};

class WindowStateTest : public testing::PagesTest {
 protected:
  // Leaves the call to Serve to each test, so that a test can register more routes first, as the
  // base layout test does with the admin pages.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.State.WindowMode = "normal";
    deps_.State.LaunchOnStartup = true;
    devices_.Shell = std::make_shared<ShellChannel>("normal");
    // Without this mark a live poll is told "normal" for a desktop-hiding mode and does not count
    // as an attached shell, so nearly every test needs it, also on each channel it swaps in.
    devices_.Shell->MarkExitPath();
    ctl_ = std::make_shared<HeartbeatController>();
    deps_.WindowCtl = ctl_;
    // Tests replace devices_.Shell after this call and expect the routes to answer from the new
    // channel, so the routes have to read devices_ at each request.
    registerWindowState(router_, deps_, devices_);
  }

  // What one poll answered. The defaults stay when the body is not the expected JSON, so a broken
  // answer shows up as an empty mode and revision 0, which no test expects.
  struct Poll {
    long status = 0;
    std::string mode;
    bool launch = false;
    uint64_t rev = 0;
    std::chrono::steady_clock::duration took{};
  };
  // One GET of the long poll on a connection of its own (polls run side by side).
  Poll DoPoll(const std::string& query) {
    http::testing::CurlClient c;
    auto t0 = std::chrono::steady_clock::now();
    auto res = c.Do("GET", URL("/api/window-mode" + query));
    Poll p{res.status};
    p.took = std::chrono::steady_clock::now() - t0;
    // With exceptions off, a body that is not JSON gives a discarded value, and is_object() is
    // then false.
    auto body = nlohmann::json::parse(res.body, nullptr, false);
    if (body.is_object() && body["data"].is_object()) {
      p.mode = body["data"].value("window_mode", "");
      p.launch = body["data"].value("launch_on_startup", false);
      p.rev = body["data"].value("rev", uint64_t{0});
      EXPECT_TRUE(body["error"].is_null());
    }
    return p;
  }
  // Toggles as a signed-in page does and checks the status on the way. The answer comes back
  // parsed, so callers compare "data" and "error" directly.
  nlohmann::json Toggle(const std::string& token, long want_status = 200) {
    auto res = client_.Do("POST", URL("/api/settings/window-mode/toggle"), "", {Cookie(token), "HX-Request: true"});
    EXPECT_EQ(res.status, want_status) << res.body;
    return nlohmann::json::parse(res.body, nullptr, false);
  }

  std::shared_ptr<HeartbeatController> ctl_;
};

// A poll is held only when it is live, has a wait above 0 and its since equals the channel's
// revision. A fresh channel is at 1 and a SetMode to another mode makes it 2, so since=1 is held
// until the change at 200 ms, while since=9 or since=0 differs and is answered at once.
TEST_F(WindowStateTest, LongPollAnswersTheShellAndHidesDesktopModesFromEveryoneElse) {
  Serve();
  struct Case {
    const char* name;
    const char* channel_mode;  // set on the server side before the poll; none keeps the start
    const char* query;
    const char* change_to;  // set 200 ms into the poll
    const char* mode;
    uint64_t rev;
    bool seen;     // the poll counts as the shell being there
    bool waits;    // held until the change or the 1 s wait
  };
  const Case cases[] = {
      {"nothing changes: answered after the wait", nullptr, "?control=live&since=1&applied=normal&wait=1", nullptr,
       "normal", 1, true, true},
      {"a change wakes the poll at once", nullptr, "?control=live&since=1&applied=normal&wait=25", "fullscreen",
       "fullscreen", 2, true, true},
      {"a revision from before a restart answers at once", nullptr, "?control=live&since=9&applied=normal&wait=25",
       nullptr, "normal", 1, true, false},
      {"wait 0 answers at once", nullptr, "?control=live&since=1&wait=0", nullptr, "normal", 1, true, false},
      {"no wait answers at once", nullptr, "?control=live&since=1", nullptr, "normal", 1, true, false},
      {"a wait that is no number answers at once", nullptr, "?control=live&since=abc&wait=x", nullptr, "normal", 1,
       true, false},
      {"the shell sees kiosk", "kiosk", "?control=live&since=0&wait=25", nullptr, "kiosk", 2, true, false},
      {"a browser is told normal with the real revision", "kiosk", "?since=1&wait=25", nullptr, "normal", 2, false,
       false},
      {"control must be exactly live", "fullscreen", "?control=Live&wait=25", nullptr, "normal", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case puts the revision back to 1 and forgets the earlier polls;
    // otherwise Attached would still be true in the two browser cases.
    devices_.Shell = std::make_shared<ShellChannel>("normal");
    devices_.Shell->MarkExitPath();
    if (c.channel_mode) devices_.Shell->SetMode(c.channel_mode);
    std::future<void> change;
    if (c.change_to) {
      change = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        devices_.Shell->SetMode(c.change_to);
      });
    }
    Poll p = DoPoll(c.query);
    // Waits for the setter before the next round, because its lambda reads devices_.Shell and c,
    // and both change there.
    if (change.valid()) change.get();
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.rev, c.rev);
    EXPECT_TRUE(p.launch);
    EXPECT_EQ(devices_.Shell->Attached(60s), c.seen);
    // An answer at once comes before the poll's 25 s are over, however busy
    // the machine.
    if (c.waits) {
      // The setter's 200 ms start before DoPoll takes its own start time, so the poll may measure
      // slightly less; the bound leaves 10 ms for that.
      EXPECT_GE(p.took, 190ms);
    } else {
      EXPECT_LT(p.took, 25s);
    }
  }
}

// since=5 is a revision the fresh channel, at 1, has not handed out, as when the shell outlived
// the server process. Adopting the shell's mode counts as a change and gives revision 2; bringing
// the shell back to the stored mode leaves it at 1.
TEST_F(WindowStateTest, AfterARestartTheShellsOwnModeWinsOnceUnlessItHidesTheDesktop) {
  Serve();
  // A shell that kept running shows maximized: adopted, revision 2.
  Poll adopted = DoPoll("?control=live&since=5&applied=maximized&wait=0");
  EXPECT_EQ(adopted.mode, "maximized");
  EXPECT_EQ(adopted.rev, 2u);

  // One that shows full screen is brought to the stored mode.
  devices_.Shell = std::make_shared<ShellChannel>("normal");
  // A new channel is needed here, since the first one has already adopted a mode.
  devices_.Shell->MarkExitPath();
  Poll brought = DoPoll("?control=live&since=5&applied=fullscreen&wait=0");
  EXPECT_EQ(brought.mode, "normal");
  EXPECT_EQ(brought.rev, 1u);

  // After any choice on the server side nothing is adopted.
  devices_.Shell = std::make_shared<ShellChannel>("normal");
  devices_.Shell->MarkExitPath();
  devices_.Shell->SetMode("normal");
  // The same applied mode as in the first poll, but now it is not adopted, even though SetMode
  // only repeated the mode the channel already had.
  EXPECT_EQ(DoPoll("?control=live&since=1&applied=maximized&wait=0").mode, "normal");

  // The acknowledgement: the applied mode reaches a waiting ExitToOS.
  EXPECT_TRUE(devices_.Shell->WaitApplied(Context(), "maximized", 10ms));

  // A till without an exit path (a kiosk appliance) never shows the shell a desktop-hiding mode.
  devices_.Shell = std::make_shared<ShellChannel>("kiosk");
  Poll appliance = DoPoll("?control=live&since=1&applied=normal&wait=0");
  EXPECT_EQ(appliance.mode, "normal");
  // Even a control=live poll does not attach a shell here, so such a till is not ready for the F11
  // toggle either.
  EXPECT_FALSE(devices_.Shell->Attached(60s));

  // Without a channel the stored state answers, at revision 1.
  devices_.Shell = nullptr;
  deps_.UpdateState([](RuntimeState& st) { st.WindowMode = "kiosk"; });
  // With no channel the answer still depends on who asks: the live poll reads the stored "kiosk",
  // the plain request below is told "normal".
  EXPECT_EQ(DoPoll("?control=live").mode, "kiosk");
  EXPECT_EQ(DoPoll("").mode, "normal");
  // A stored mode that is not a known one is answered as "normal".
  deps_.UpdateState([](RuntimeState& st) { st.WindowMode = "sideways"; });
  EXPECT_EQ(DoPoll("?control=live").rev, 1u);
  EXPECT_EQ(DoPoll("?control=live").mode, "normal");
}

TEST_F(WindowStateTest, AFifthLivePollIsAnsweredAtOnce) {
  Serve();
  std::vector<std::future<Poll>> held;
  for (int i = 0; i < 4; ++i) {
    // since=1 is the current revision, so these polls have nothing to report and stay held. Each
    // needs a thread of its own, because DoPoll blocks until the answer.
    held.push_back(std::async(std::launch::async, [this] { return DoPoll("?control=live&since=1&wait=25"); }));
  }
  // The fifth poll may start only when all four places are taken; otherwise it could get a place
  // itself and be held for the whole 25 s.
  ASSERT_TRUE(testsupport::Eventually([&] { return devices_.Shell->Waiting() == 4; })) << "the four are held";
  Poll fifth = DoPoll("?control=live&since=1&wait=25");
  EXPECT_LT(fifth.took, 25s) << "answered before its wait was over";
  EXPECT_EQ(fifth.rev, 1u);
  EXPECT_EQ(devices_.Shell->Waiting(), 4u) << "the fifth took no place";
  // A wait of 0 s only looks at the future: timeout means that DoPoll has not returned yet.
  for (auto& f : held) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "the four are still held";
  devices_.Shell->SetMode("maximized");
  for (auto& f : held) EXPECT_EQ(f.get().mode, "maximized") << "woken by the change, not at the end of the wait";
  // The places are free again.
  auto again = std::async(std::launch::async, [this] { return DoPoll("?control=live&since=2&wait=25"); });
  // since=2 matches the revision after the change to "maximized", so this poll is held until the
  // next change makes it 3.
  ASSERT_TRUE(testsupport::Eventually([&] { return devices_.Shell->Waiting() == 1; })) << "a new poll is held";
  devices_.Shell->SetMode("normal");
  EXPECT_EQ(again.get().rev, 3u);
}

TEST(WindowStateRules, LoopbackAndWaits) {
  struct Addr {
    const char* addr;
    bool loopback;
  };
  for (const Addr& a : std::initializer_list<Addr>{{"127.0.0.1:5000", true},
                                                   {"127.8.9.10:1", true},
                                                   {"[::1]:80", true},
                                                   {"::1", true},
                                                   {"[::ffff:127.0.0.1]:80", true},
                                                   {"127.0.0.1", true},
                                                   {"192.168.1.20:5000", false},
                                                   {"[fe80::1]:80", false},
                                                   {"localhost:80", false},
                                                   {"", false}}) {
    EXPECT_EQ(isLoopbackAddr(a.addr), a.loopback) << a.addr;
  }
  struct Wait {
    const char* text;
    std::chrono::nanoseconds wait;
  };
  // Too large and not a number end differently: "90" is clamped to 25 s, but twenty digits do not
  // fit the integer and count as no number, so 0. "2.5" is refused as a whole, not read as 2.
  for (const Wait& w : std::initializer_list<Wait>{{"25", 25s},
                                                   {"90", 25s},
                                                   {"99999999999999999999", 0s},
                                                   {"3", 3s},
                                                   {"0", 0s},
                                                   {"-4", 0s},
                                                   {"", 0s},
                                                   {"2.5", 0s},
                                                   {"ten", 0s}}) {
    EXPECT_EQ(longPollWait(w.text), w.wait) << w.text;
  }
}

// Three beats on a pinned clock: the first is logged as such, the one 30 s later logs nothing, and
// the one 121 s after that logs a resume.
TEST_F(WindowStateTest, InputHeartbeat) {
  Serve();
  clock::ScopedPin pin(ToTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}));
  // The last heartbeat is kept for the whole process, so one left by another test would keep the
  // "first heartbeat" line from being logged.
  resetInputHeartbeatForTest();
  dbtest::LogCapture log;
  auto beat = [&](const std::string& token) {
    return client_.Do("POST", URL("/api/window/input-heartbeat"), "", {Cookie(token)});
  };
  auto first = beat(cashier_token_);
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(ctl_->heartbeats.load(), 1);
  pin.Advance(30s);
  EXPECT_EQ(beat(cashier_token_).status, 204);
  // The gap runs from the previous beat, not from the first: 121 s is the expected 2m1s, while
  // counting from the first would give 2m31s.
  pin.Advance(121s);
  ctl_->fail = true;
  EXPECT_EQ(beat(cashier_token_).status, 204) << "a forward that fails is only logged";
  EXPECT_EQ(log.Matching("input heartbeat: first heartbeat received").size(), 1u);
  EXPECT_EQ(log.Matching("input heartbeat: resumed after a").size(), 1u);
  EXPECT_EQ(log.Matching("input heartbeat: resumed after a 2m1s gap").size(), 1u);
  EXPECT_EQ(log.Matching("input heartbeat forward: desktop shell control channel unreachable").size(), 1u);
  EXPECT_EQ(beat("").status, 401) << "a signed-in session sends it";
  // The three signed-in beats, the failed forward included; the request refused with 401 did not
  // reach the controller.
  EXPECT_EQ(ctl_->heartbeats.load(), 3);
}

TEST_F(WindowStateTest, F11Toggle) {
  Serve();
  // No shell polls yet.
  auto none = Toggle(manager_token_);
  EXPECT_EQ(none["data"], nlohmann::json({{"window_mode", "normal"}, {"applied", false}, {"reason", "no_shell"}}));

  // Notes a shell directly, in place of a live poll.
  devices_.Shell->NoteSeen("normal");
  struct Case {
    const char* from;
    const char* to;
    bool applied;
    const char* reason;
  };
  // Leaving full screen leads to "normal", also for a window that was maximized before. Kiosk is
  // answered with 200 and a reason, not with an error.
  const Case cases[] = {
      {"normal", "fullscreen", true, ""},
      {"maximized", "fullscreen", true, ""},
      {"fullscreen", "normal", true, ""},
      {"kiosk", "kiosk", false, "kiosk_locked"},
  };
  for (const Case& c : cases) {
    devices_.Shell->SetMode(c.from);
    // Read after SetMode, which may raise the revision itself, so that the difference below is the
    // toggle's alone.
    auto rev = devices_.Shell->Snapshot().rev;
    auto got = Toggle(manager_token_);
    EXPECT_EQ(got["data"], nlohmann::json({{"window_mode", c.to}, {"applied", c.applied}, {"reason", c.reason}}))
        << c.from;
    EXPECT_TRUE(got["error"].is_null());
    EXPECT_EQ(devices_.Shell->Snapshot().mode, c.to);
    EXPECT_EQ(devices_.Shell->Snapshot().rev, rev + (c.applied ? 1 : 0));
  }
  auto rows = AuditRows("window_mode_toggled");
  // One row for each applied toggle; the "no_shell" and "kiosk_locked" answers leave none.
  ASSERT_EQ(rows.size(), 3u);
  // A multiset, because "fullscreen" is expected twice and the order of the rows does not matter
  // here.
  std::multiset<std::string> modes;
  for (const auto& row : rows) {
    EXPECT_EQ(row.ActorID, manager_);
    EXPECT_EQ(row.EntityType, "settings");
    EXPECT_EQ(row.EntityID, "display.window_mode");
    auto details = nlohmann::json::parse(row.DataJSON);
    EXPECT_EQ(details["via"], "f11");
    modes.insert(details["mode"].get<std::string>());
  }
  EXPECT_EQ(modes, (std::multiset<std::string>{"fullscreen", "fullscreen", "normal"}));

  // Takes the channel out of kiosk, so the refusals below come from the user and the origin and
  // not from the kiosk lock.
  devices_.Shell->SetMode("normal");
  auto refused = Toggle(cashier_token_, 403);
  EXPECT_EQ(refused, nlohmann::json({{"data", nullptr},
                                     {"error", {{"code", "forbidden"}, {"message", "manager or admin required"}}}}));
  // The manager's token is allowed to toggle, so only the foreign Origin can cause this 403.
  auto cross = client_.Do("POST", URL("/api/settings/window-mode/toggle"), "",
                          {Cookie(manager_token_), "Origin: http://evil.example"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(nlohmann::json::parse(cross.body)["error"]["code"], "cross_origin");
  EXPECT_EQ(devices_.Shell->Snapshot().mode, "normal") << "refusals change nothing";
  EXPECT_EQ(AuditRows("window_mode_toggled").size(), 3u);
}

TEST_F(WindowStateTest, BaseLayoutPagesCarryTheScriptsAndTheToggleMark) {
  registerAdmin(router_, deps_);
  Serve();
  // Connects the layout's question to the real windowToggleOffered, so the mark follows the
  // channel's state while the two scripts are on the page either way.
  render::testing::PageRulesWith([&](render::testing::FakePageRules& f) {
    f.window_toggle = [this](const http::Request& r) { return windowToggleOffered(deps_, devices_, &r); };
  });
  auto before = Get("/admin", admin_token_);
  ASSERT_EQ(before.status, 200);
  EXPECT_NE(before.body.find("<script src=\"/public/input-heartbeat.js?v="), std::string::npos);
  EXPECT_NE(before.body.find("<script src=\"/public/f11-toggle.js?v="), std::string::npos);
  EXPECT_EQ(before.body.find("data-window-toggle"), std::string::npos) << "no shell polls";

  devices_.Shell->NoteSeen("normal");
  auto after = Get("/admin", admin_token_);
  EXPECT_NE(after.body.find("data-window-toggle=\"1\""), std::string::npos);
  EXPECT_NE(after.body.find("data-f11-kiosk-locked=\"This till is in kiosk mode, and F11 does not leave it."),
            std::string::npos);
  // The rules hold a lambda that captures this fixture, so they are taken out before the fixture
  // is destroyed.
  render::UsePageRules(nullptr);

  for (const char* script : {"public/input-heartbeat.js", "public/f11-toggle.js"}) {
    EXPECT_TRUE(assets::Read(script)) << script << " is built in";
  }
}

}  // namespace
}  // namespace cv::pages
