// The window controllers: the shell's control server reached over loopback,
// the polling shell with its fallback and acknowledgement, the kiosk
// appliance's systemctl verbs, and which controller a till gets.
#include "internal/pages/window_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pages/shell_channel.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "tests/support/eventually.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;

// A desktop shell's control server as the till reaches it: records what
// arrives and answers the status and body it is given.
class FakeControlServer {
 public:
  FakeControlServer()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          // A form that does not parse reads as empty, which the recorded request shows.
          (void)r.ParseForm();
          // The handler runs on the server's side while the test thread calls Answer and seen, so
          // one lock covers the recorded requests and the answer to give.
          std::lock_guard lock(mu_);
          seen_.push_back({r.method(), r.path(), std::string(r.header().Get("X-CV-Control-Token")),
                           std::string(r.header().Get("Content-Type")), std::string(r.PostFormValue("mode"))});
          w.WriteHeader(status_);
          // A failed write shows in what the test's client reads.
          if (!body_.empty()) (void)w.Write(body_);
        }) {}

  struct Seen {
    std::string method, path, token, type, mode;
  };
  // Status and body change under one lock, so no request is answered with the new status and the
  // old body.
  void Answer(int status, std::string body = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, which the test can go through while further requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }

 private:
  std::mutex mu_;
  int status_ = 204;
  std::string body_;
  std::vector<Seen> seen_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the lock,
  // answer and list exist before the server can call the handler and outlive the server.
  http::testing::TestServer server_;
};

// A controller that records its calls and fails when told to.
class RecordingController final : public WindowController {
 public:
  Status ApplyMode(std::string_view mode) override { return note("apply " + std::string(mode)); }
  Status ExitToOS() override { return note("exit"); }
  Status RecordInputHeartbeat() override { return note("heartbeat"); }
  Status ReleaseKiosk() override { return note("release"); }
  std::vector<std::string> calls;
  // While set, each call answers this error, but is still written to calls first.
  std::optional<Error> fail;

 private:
  Status note(std::string what) {
    calls.push_back(std::move(what));
    if (fail) return Fail(*fail);
    return Ok();
  }
};

// Sets one environment variable for the length of a scope, or removes it when value is null, and
// puts the earlier state back at the end. The name is kept as a bare pointer, so it must outlive
// the object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate what getenv returned.
    // An empty old_ means the variable was not set, and the destructor then removes it.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HTTPWindowController, PostsFormsWithTheTokenAndReadsTheAnswer) {
  FakeControlServer shell;
  // The generous client limit keeps a slow machine from turning these posts into timeouts.
  HTTPWindowController ctl(shell.addr(), "tok-123", netaccess::NewClient(testsupport::kHangLimit));
  ASSERT_TRUE(ctl.ApplyMode("kiosk"));
  ASSERT_TRUE(ctl.ExitToOS());
  ASSERT_TRUE(ctl.RecordInputHeartbeat());
  auto seen = shell.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Joining method, path and form value checks in one go that the mode travels as the form field
  // "mode".
  EXPECT_EQ(seen[0].method + " " + seen[0].path + " " + seen[0].mode, "POST /apply-mode kiosk");
  EXPECT_EQ(seen[1].path, "/exit-to-os");
  EXPECT_EQ(seen[2].path, "/input-heartbeat");
  for (const auto& s : seen) {
    EXPECT_EQ(s.token, "tok-123");
    EXPECT_EQ(s.type, "application/x-www-form-urlencoded");
  }
  EXPECT_TRUE(Is(ctl.ReleaseKiosk().error(), ErrNotSupported));
  EXPECT_EQ(shell.seen().size(), 3u) << "releasing a kiosk sends nothing";

  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // The table fixes the border between success and failure, and the shape of the message: an empty
  // body leaves no trailing colon, and a final newline is trimmed. In the last row the first 256
  // bytes are 2 spaces and 254 letters, so 254 letters are expected.
  const Case cases[] = {
      {200, "ok", ""},
      {204, "", ""},
      {202, "", "desktop shell control channel: 202 Accepted"},
      {403, "forbidden\n", "desktop shell control channel: 403 Forbidden: forbidden"},
      {503, "desktop shell window not ready\n", "desktop shell control channel: 503 Service Unavailable: desktop shell window not ready"},
      {500, "  " + std::string(300, 'x'), "desktop shell control channel: 500 Internal Server Error: " + std::string(254, 'x')},
  };
  for (const Case& c : cases) {
    shell.Answer(c.status, c.body);
    auto st = ctl.ApplyMode("normal");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.status << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }

  // Nothing listens on this port, so the failure comes from connecting and not from an HTTP
  // status.
  HTTPWindowController gone("127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()), "t",
                            netaccess::NewClient(testsupport::kHangLimit));
  auto st = gone.ExitToOS();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("desktop shell control channel unreachable: ")) << st.error().message();
}

TEST(HTTPWindowController, FromTheEnvironment) {
  {
    // Only whitespace counts as no address. The inner block restores the variable before the next
    // case sets it.
    ScopedEnv addr("CV_DESKTOP_CONTROL_ADDR", "  \t");
    EXPECT_EQ(NewHTTPWindowControllerFromEnv(), nullptr);
  }
  FakeControlServer shell;
  // The temporary string lives until the end of the full expression, and setenv copies it, so
  // nothing dangles afterwards.
  ScopedEnv addr("CV_DESKTOP_CONTROL_ADDR", (" " + shell.addr() + "\n").c_str());
  ScopedEnv token("CV_DESKTOP_CONTROL_TOKEN", " abc ");
  auto ctl = NewHTTPWindowControllerFromEnv();
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->addr(), shell.addr());
  ASSERT_TRUE(ctl->RecordInputHeartbeat());
  EXPECT_EQ(shell.seen().at(0).token, "abc");
}

TEST(ShellPollWindowController, ApplyModeReachesAShellThatStoppedPolling) {
  // With the clock pinned, the 60 s attachment window can run out without sleeping.
  clock::ScopedPin pin(ToTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}));
  auto ch = std::make_shared<ShellChannel>("normal");
  auto fallback = std::make_shared<RecordingController>();
  ShellPollWindowController ctl(ch, fallback);

  // This poll is what makes the shell count as attached at the pinned time.
  ch->NoteSeen("normal");
  ASSERT_TRUE(ctl.ApplyMode("maximized"));
  EXPECT_EQ(ch->Snapshot().mode, "maximized");
  EXPECT_TRUE(fallback->calls.empty()) << "a polling shell learns it from the channel";

  // One second past the window: the same controller now has to use the fallback as well as the
  // channel.
  pin.Advance(61s);
  fallback->fail = Error("desktop shell control channel: 503 Service Unavailable");
  dbtest::LogCapture log;
  ASSERT_TRUE(ctl.ApplyMode("kiosk")) << "a fallback failure never reaches the caller";
  EXPECT_EQ(ch->Snapshot().mode, "kiosk");
  EXPECT_EQ(fallback->calls, std::vector<std::string>{"apply kiosk"});
  EXPECT_EQ(log.Matching("spawn-mode fallback apply kiosk: desktop shell control channel: 503").size(), 1u);

  // The heartbeat meets the same failing fallback and still succeeds, leaving only a log line.
  ASSERT_TRUE(ctl.RecordInputHeartbeat());
  EXPECT_EQ(log.Matching("input heartbeat forward: desktop shell control channel: 503").size(), 1u);
  EXPECT_TRUE(Is(ctl.ReleaseKiosk().error(), ErrNotSupported));

  // The shell is still away here and there is no fallback, yet both calls succeed: the channel
  // alone takes the mode, and the heartbeat has nowhere to go.
  ShellPollWindowController alone(ch, nullptr);
  EXPECT_TRUE(alone.ApplyMode("normal"));
  EXPECT_TRUE(alone.RecordInputHeartbeat());
}

// The clock is not pinned in this test, so the waits take real time, including one of three
// seconds.
TEST(ShellPollWindowController, ExitToOSWaitsForTheShellsAcknowledgement) {
  auto ch = std::make_shared<ShellChannel>("fullscreen");

  // Nobody polls: no shell, unless its control server is known.
  EXPECT_TRUE(Is(ShellPollWindowController(ch, nullptr).ExitToOS().error(), ErrNoDesktopShell));
  auto fallback = std::make_shared<RecordingController>();
  EXPECT_TRUE(ShellPollWindowController(ch, fallback).ExitToOS());
  EXPECT_EQ(fallback->calls, std::vector<std::string>{"exit"});

  // A shell that keeps showing full screen: not confirmed after 3 s.
  ch->NoteSeen("fullscreen");
  // No acknowledgement limit is given, so the default of 3 s applies and also appears in the
  // message.
  ShellPollWindowController ctl(ch, fallback);
  auto t0 = std::chrono::steady_clock::now();
  auto st = ctl.ExitToOS();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrShellNotConfirmed));
  EXPECT_EQ(st.error().message(),
            "the desktop shell did not confirm leaving the window mode (no applied=normal acknowledgement within 3s)");
  EXPECT_EQ(ch->Snapshot().mode, "normal") << "the shell was asked all the same";
  EXPECT_EQ(fallback->calls.size(), 1u) << "an attached shell is asked through the channel only";

  // A shell that answers its next poll with normal, given all the time a busy
  // machine may take.
  ShellPollWindowController patient(ch, fallback, testsupport::kHangLimit);
  // Puts the requested mode back to full screen, so the next exit has something to change.
  ch->SetMode("fullscreen");
  // ExitToOS blocks until the acknowledgement, so it runs on its own thread while this one plays
  // the shell.
  auto exit = std::async(std::launch::async, [&] { return patient.ExitToOS(); });
  // Gives the other thread time to start waiting, so the acknowledgement normally arrives during
  // the wait.
  std::this_thread::sleep_for(100ms);
  ch->NoteSeen("normal");
  EXPECT_TRUE(exit.get());

  // One that already shows normal: at once, not at the end of the wait.
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(patient.ExitToOS());
  // A loose bound: it shows only that the wait did not run to its limit, and makes no claim about
  // speed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kHangLimit);
}

TEST(KioskSystemdWindowController, RunsTheVerbsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* mode;
    const char* failing;  // the verb that fails, or none
    std::vector<std::string> ran;
    bool ok;
  };
  // Each row lists the verbs that must have been tried. With "normal" and a failing disable, stop
  // is not reached; with "kiosk" and a failing start, both have run. "Kiosk" with a capital is not
  // the kiosk mode and turns the unit off.
  const Case cases[] = {
      {"kiosk", nullptr, {"enable", "start"}, true},
      {"maximized", nullptr, {"disable", "stop"}, true},
      {"normal", "disable", {"disable"}, false},
      {"kiosk", "start", {"enable", "start"}, false},
      {"Kiosk", nullptr, {"disable", "stop"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ran;
    // The injected function takes the place of systemctl, so order and early stop can be checked
    // without root rights or a real unit.
    KioskSystemdWindowController ctl([&](std::string_view verb) -> Status {
      ran.emplace_back(verb);
      if (c.failing && verb == c.failing) return Fail(Error("systemctl failed"));
      return Ok();
    });
    EXPECT_EQ(static_cast<bool>(ctl.ApplyMode(c.mode)), c.ok) << c.mode;
    EXPECT_EQ(ran, c.ran) << c.mode;
    EXPECT_TRUE(Is(ctl.ExitToOS().error(), ErrKioskAppliance));
    EXPECT_TRUE(Is(ctl.ReleaseKiosk().error(), ErrKioskAppliance));
    EXPECT_TRUE(ctl.RecordInputHeartbeat());
  }
}

TEST(KioskSystemdWindowController, TheCommandAndItsOutputInTheError) {
  // A stand-in for sudo on the search path: it prints its arguments and fails.
  testsupport::TempDir bin("fake-sudo");
  {
    // The block closes the file before it is run: the text must be flushed, and Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream script(bin / "sudo");
    script << "#!/bin/sh\necho \"ran: $*\"\necho 'unit masked' >&2\nexit 3\n";
  }
  ::chmod((bin / "sudo").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The directory goes in front of the old search path, so its sudo is found before a real one.
  ScopedEnv env("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  auto st = runSystemctlKiosk("stop");
  ASSERT_FALSE(st);
  // Both streams share one pipe, so the line from standard error follows the one from standard
  // output, and the last newline is trimmed. The echoed arguments start at -n because $* leaves
  // out the program's own name.
  EXPECT_EQ(st.error().message(),
            "systemctl stop corvane-kiosk.service: exit status 3: ran: -n systemctl stop corvane-kiosk.service\n"
            "unit masked");
}

TEST(WindowControllerChoice, KioskApplianceOrPollingShell) {
  FakeControlServer shell;
  struct Case {
    const char* name;
    const char* os;
    const char* kiosk_env;
    bool unit_file;
    const char* control_addr;
    bool kiosk_controller, exit_path, fallback;
  };
  // Kept in a named string because the table stores its c_str() pointers.
  std::string addr = shell.addr();
  // The last three columns are the expected results. The "windows" row has both kiosk signs set
  // and still gets the polling controller, because the system name is tested first.
  const Case cases[] = {
      {"desktop Linux, no shell address", "linux", nullptr, false, nullptr, false, true, false},
      {"desktop Linux started by the shell", "linux", nullptr, false, addr.c_str(), false, true, true},
      {"CV_KIOSK=1", "linux", "1", false, addr.c_str(), true, false, false},
      {"CV_KIOSK=true is not the kiosk", "linux", "true", false, nullptr, false, true, false},
      {"the kiosk unit file", "linux", nullptr, true, nullptr, true, false, false},
      {"Windows ignores the kiosk unit", "windows", "1", true, addr.c_str(), false, true, true},
  };
  for (const Case& c : cases) {
    // A null entry removes the variable, so a value set on the machine running the test cannot
    // change the outcome.
    ScopedEnv kiosk("CV_KIOSK", c.kiosk_env);
    ScopedEnv control("CV_DESKTOP_CONTROL_ADDR", c.control_addr);
    auto ch = std::make_shared<ShellChannel>("normal");
    auto ctl = newWindowController(ch, c.unit_file, c.os);
    EXPECT_EQ(dynamic_cast<KioskSystemdWindowController*>(ctl.get()) != nullptr, c.kiosk_controller) << c.name;
    EXPECT_EQ(ch->IsExitPath(), c.exit_path) << c.name;
    auto* poll = dynamic_cast<ShellPollWindowController*>(ctl.get());
    // A kiosk controller makes poll null, which counts as having no fallback.
    EXPECT_EQ(poll != nullptr && poll->fallback() != nullptr, c.fallback) << c.name;
  }
}

}  // namespace
}  // namespace cv::pages
