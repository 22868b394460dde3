// The shell's first read and long poll against a stand-in till server: what
// a poll reports, which answers are applied, the fallback to a normal window
// while the server is away, and an end that does not wait for a held poll.
#include "desktop/shell_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/http/testserver_test.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"

namespace cv::desktop {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 200;
  std::string body;
};

std::string modeBody(std::string_view mode, uint64_t rev, bool launch = false) {
  return fmt::format(R"({{"data":{{"window_mode":"{}","launch_on_startup":{},"rev":{}}},"error":null}})", mode,
                     launch ? "true" : "false", rev);
}

// A till server whose answers a test scripts, one per poll; past the script
// it holds each poll until the caller goes away.
class FakeTill {
 public:
  FakeTill()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          std::optional<Reply> reply;
          {
            std::lock_guard lock(mu_);
            queries_.push_back(r.raw_query());
            if (next_ < script_.size()) reply = script_[next_++];
          }
          if (!reply) {
            while (!r.context().Done()) std::this_thread::sleep_for(5ms);
            return;
          }
          w.header().Set("Content-Type", "application/json");
          w.WriteHeader(reply->status);
          // A failed write shows in what the test's client reads.
          (void)w.Write(reply->body);
        }) {}
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_ = std::move(replies);
    next_ = 0;
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return next_ >= script_.size();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  std::mutex mu_;
  std::vector<Reply> script_;
  size_t next_ = 0;
  std::vector<std::string> queries_;
  http::testing::TestServer server_;
};

TEST(ShellPrefs, FirstRead) {
  FakeTill till;
  struct Case {
    const char* name;
    Reply reply;
    shellPrefs want;
  };
  const Case cases[] = {
      {"kiosk with autostart", {200, modeBody("kiosk", 7, true)}, {"kiosk", true, 7, true}},
      {"a mode in other letter case is normal", {200, modeBody("Kiosk", 2)}, {"normal", false, 2, true}},
      {"an empty mode is normal", {200, modeBody("", 3)}, {"normal", false, 3, true}},
      {"a server error: the defaults", {500, modeBody("kiosk", 7, true)}, {"normal", false, 0, false}},
      {"no JSON: the defaults", {200, "<html>"}, {"normal", false, 0, false}},
      {"no data: the defaults", {200, R"({"data":null,"error":{"code":"x"}})"}, {"normal", false, 0, false}},
  };
  for (const Case& c : cases) {
    till.Script({c.reply});
    shellPrefs got = fetchShellPrefsWithControl(till.base(), true);
    EXPECT_EQ(got.WindowMode, c.want.WindowMode) << c.name;
    EXPECT_EQ(got.LaunchOnStartup, c.want.LaunchOnStartup) << c.name;
    EXPECT_EQ(got.Rev, c.want.Rev) << c.name;
    EXPECT_EQ(got.Read, c.want.Read) << c.name;
  }
  EXPECT_EQ(till.queries().back(), "control=live");
  shellPrefs gone = fetchShellPrefsWithControl(
      "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()), true);
  EXPECT_FALSE(gone.Read);
  EXPECT_EQ(gone.WindowMode, "normal");
}

struct Applied {
  std::mutex mu;
  std::vector<std::string> modes;
  ApplyFunc fn() {
    return [this](const std::string& mode, std::function<void()> done) {
      {
        std::lock_guard lock(mu);
        modes.push_back(mode);
      }
      done();
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return modes;
  }
};

TEST(WatchShellMode, AppliesChangesAndReportsThem) {
  FakeTill till;
  till.Script({{200, modeBody("fullscreen", 2)},
               {200, modeBody("fullscreen", 3)},  // a new revision of the same mode: nothing to apply
               {200, modeBody("Sideways", 4)},
               {200, modeBody("maximized", 5)}});
  Applied applied;
  auto [ctx, cancel] = WithCancel(Context());
  auto watch = std::async(std::launch::async, [&, ctx = ctx] {
    // A client that would wait an hour for the held poll's answer.
    watchShellMode(ctx, netaccess::NewClient(1h), till.base(), "normal", 1, applied.fn());
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return till.queries().size() >= 5; }));
  EXPECT_EQ(applied.get(), (std::vector<std::string>{"fullscreen", "normal", "maximized"}));
  auto q = till.queries();
  EXPECT_EQ(q[0], "applied=normal&control=live&since=1&wait=25");
  EXPECT_EQ(q[1], "applied=fullscreen&control=live&since=2&wait=25");
  EXPECT_EQ(q[2], "applied=fullscreen&control=live&since=3&wait=25");
  EXPECT_EQ(q[3], "applied=normal&control=live&since=4&wait=25");
  EXPECT_EQ(q[4], "applied=maximized&control=live&since=5&wait=25");
  // The fifth poll is held by the server: the end does not wait for it.
  cancel();
  ASSERT_EQ(watch.wait_for(testsupport::kHangLimit), std::future_status::ready)
      << "the held poll was abandoned, not waited out";
}

TEST(WatchShellMode, AServerAwayForLongLeavesAModeThatHidesTheDesktop) {
  const WatchTimings fast{.retry = 20ms, .unreachable = 300ms, .apply_wait = 2s};
  std::vector<Reply> outage(40, Reply{503, "down"});

  {
    FakeTill till;
    auto script = outage;
    script.push_back({200, modeBody("kiosk", 9)});
    till.Script(script);
    Applied applied;
    std::atomic<int> back{0};
    auto [ctx, cancel] = WithCancel(Context());
    auto watch = std::async(std::launch::async, [&, ctx = ctx] {
      watchShellMode(ctx, netaccess::NewClient(40s), till.base(), "kiosk", 8, applied.fn(), fast, [&] { ++back; });
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return till.Done() && applied.get().size() >= 2; }));
    EXPECT_EQ(back.load(), 1) << "the page is loaded again once, when the server is back";
    EXPECT_EQ(applied.get(), (std::vector<std::string>{"normal", "kiosk"}))
        << "a normal window while away, kiosk again once the server says so";
    // The server may have started again: the poll that meets it asks for the
    // mode at once (since 0) and reports the mode the window left, so that
    // the new server never adopts the stopgap normal window as the shell's.
    ASSERT_TRUE(testsupport::Eventually([&] { return till.queries().size() >= 42; }));
    auto q = till.queries();
    EXPECT_EQ(q[40], "applied=kiosk&control=live&since=0&wait=25");
    EXPECT_EQ(q[41], "applied=kiosk&control=live&since=9&wait=25");
    cancel();
    watch.wait();
  }
  {
    // Back with a normal window wanted: the fallback's window is the one.
    FakeTill till;
    auto script = outage;
    script.push_back({200, modeBody("normal", 3)});
    till.Script(script);
    Applied applied;
    auto [ctx, cancel] = WithCancel(Context());
    auto watch = std::async(std::launch::async, [&, ctx = ctx] {
      watchShellMode(ctx, netaccess::NewClient(40s), till.base(), "fullscreen", 8, applied.fn(), fast);
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return till.queries().size() >= 42; }));
    EXPECT_EQ(applied.get(), std::vector<std::string>{"normal"});
    EXPECT_EQ(till.queries()[41], "applied=normal&control=live&since=3&wait=25");
    cancel();
    watch.wait();
  }
  {
    FakeTill till;
    till.Script(outage);
    Applied applied;
    std::atomic<int> back{0};
    auto [ctx, cancel] = WithCancel(Context());
    auto watch = std::async(std::launch::async, [&, ctx = ctx] {
      watchShellMode(ctx, netaccess::NewClient(40s), till.base(), "maximized", 8, applied.fn(), fast,
                     [&] { ++back; });
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return till.Done(); }));
    cancel();
    watch.wait();
    EXPECT_TRUE(applied.get().empty()) << "a framed window is left as it is";
    EXPECT_EQ(back.load(), 0) << "and so is its page";
  }
}

TEST(WatchShellMode, AServerThatCannotHoldThePollIsAskedCalmly) {
  FakeTill till;
  till.Script(std::vector<Reply>(100, Reply{200, modeBody("normal", 1)}));
  Applied applied;
  auto [ctx, cancel] = WithCancel(Context());
  auto watch = std::async(std::launch::async, [&, ctx = ctx] {
    watchShellMode(ctx, netaccess::NewClient(40s), till.base(), "normal", 1, applied.fn(),
                   {.retry = 200ms, .unreachable = 60s, .apply_wait = 2s});
  });
  std::this_thread::sleep_for(1s);
  cancel();
  watch.wait();
  EXPECT_LE(till.queries().size(), 7u) << "not a tight loop";
  EXPECT_TRUE(applied.get().empty());
}

}  // namespace
}  // namespace cv::desktop
