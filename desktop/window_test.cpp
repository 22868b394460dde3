// The real shell with the real till server, under Xvfb, each case in a
// network namespace of its own (so that the till address 127.0.0.1:8080 is
// free and nothing of another test or program answers there): a started
// till in a window of its own size that follows F11, an attached till left
// running, the failure page of a till that cannot start, and a killed shell
// that takes its till with it. Screenshots go to CV_SCREENSHOT_DIR (or the
// build folder's "desktop-shots"). Skipped, saying why, where no namespace
// or no X server can be had.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/process.h"
#include "tests/support/files.h"
#include "tests/support/curl_get.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_namespace.h"

namespace cv::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::ShellCommand;

using Answer = testsupport::CurlExchange;

Answer request(const std::string& method, const std::string& url, const std::string& body = {},
               const std::vector<std::string>& headers = {}) {
  return testsupport::CurlRequest(method, url, body, headers);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = testsupport::kHangLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string shotDir() {
  const char* dir = std::getenv("CV_SCREENSHOT_DIR");
  std::string out = dir && *dir ? dir : std::string(std::getenv("CV_BINARY_DIR") ? std::getenv("CV_BINARY_DIR") : ".") + "/desktop-shots";
  std::filesystem::create_directories(out);
  return out;
}

// The till servers the shell started (the web engine's processes aside).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    pid_t c;
    while (in >> c) {
      if (testsupport::ReadFile("/proc/" + std::to_string(c) + "/comm") == "corvane-pos\n") out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> environOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::string all = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    std::string kv = all.substr(at, end - at);
    if (auto eq = kv.find('='); eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

bool gone(pid_t pid) {
  std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the window test makes a network namespace of its own, which needs root";
    for (const char* tool : {"Xvfb", "xwininfo", "import", "convert", "ip"}) {
      if (ShellCommand(std::string("command -v ") + tool).first != 0) {
        GTEST_SKIP() << tool << " is not installed (scripts/setup installs xvfb, x11-utils, imagemagick, iproute2)";
      }
    }
    // This thread, and every process it starts from now on, get a network
    // of their own with only a loopback interface.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << strerror(errno);
    if (ShellCommand("ip link set lo up").first != 0) GTEST_SKIP() << "cannot bring up loopback in the namespace";
    // A display nobody else holds (another test program's X server would answer
    // on it). Two programs may pick the same free one at once: the X server
    // that loses ends at once, and its program moves on to the next display
    // rather than talk to the winner's.
    bool up = false;
    for (int n = 200 + getpid() % 500, tries = 0; !up && tries < 20; ++n) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      ++tries;
      display_ = ":" + std::to_string(n);
      e2e::ProcessOptions xo;
      xo.args = {display_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
      xvfb_ = std::make_unique<e2e::Process>("/usr/bin/Xvfb", xo);
      bool ended = false;
      up = eventually([&] {
        ended = xvfb_->Wait(std::chrono::milliseconds(0)).has_value();
        return ended || ShellCommand("DISPLAY=" + display_ + " xwininfo -root").first == 0;
      }) && !ended && !xvfb_->Wait(std::chrono::milliseconds(0));
    }
    if (!up) GTEST_SKIP() << "no X server could be started (" << xvfb_->Output() << ")";
    home_ = std::make_unique<testsupport::TempDir>("desktop-home");
  }
  void TearDown() override {
    shell_.reset();
    xvfb_.reset();
  }

  std::map<std::string, std::string> ShellEnv(const std::string& data) {
    return {{"DISPLAY", display_},
            {"HOME", home_->path()},
            {"XDG_CONFIG_HOME", home_->path() + "/config"},
            {"XDG_RUNTIME_DIR", home_->path()},
            {"CV_DATA_DIR", data},
            {"CV_LOG_LEVEL", "info"},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
  }
  void StartShell(std::map<std::string, std::string> env) {
    e2e::ProcessOptions so;
    so.env = std::move(env);
    so.cwd = home_->path();
    shell_ = std::make_unique<e2e::Process>(CV_DESKTOP_BINARY, so);
  }
  // The geometry of the window titled Corvane ("1280x860+160+70"), empty while none.
  std::string CorvaneWindow() {
    auto [rc, tree] = ShellCommand("DISPLAY=" + display_ + " xwininfo -root -tree");
    std::smatch m;
    static const std::regex line(R"re("Corvane": \([^)]*\)\s+(\d+x\d+\+-?\d+\+-?\d+))re");
    if (rc == 0 && std::regex_search(tree, m, line)) return m[1];
    return {};
  }
  // A screenshot of the screen once the page in the window has been drawn. An empty window
  // frame has a handful of flat colours; a drawn page has anti-aliased text, so dozens. On a
  // loaded machine WebKit may take seconds to paint, hence the wait rather than a fixed pause.
  // min_colours tells a page of the till (some 600 colours) from the engine's
  // own error page (under 200) where that matters.
  bool Screenshot(const std::string& name, int min_colours = 16) {
    std::string path = shotDir() + "/" + name;
    return eventually([&] {
      if (ShellCommand("DISPLAY=" + display_ + " import -window root " + path).first != 0) return false;
      auto [rc, colours] = ShellCommand("convert " + path + " -format '%k' info:");
      return rc == 0 && std::atoi(colours.c_str()) > min_colours;
    });
  }
  // Signs the first-run administrator in on a fresh till; the session cookie.
  std::string SetUpTill(const std::string& base) {
    auto a = request("POST", base + "/api/auth/setup", "store_name=Corner+Shop&pin=4711&pin_confirm=4711",
                     {"Content-Type: application/x-www-form-urlencoded"});
    std::smatch m;
    static const std::regex cookie("[Ss]et-[Cc]ookie: (cv_session=[^;\r\n]+)");
    EXPECT_TRUE(std::regex_search(a.headers, m, cookie)) << a.status << a.headers;
    return m.size() > 1 ? std::string(m[1]) : std::string();
  }

  std::string display_;
  std::unique_ptr<testsupport::TempDir> home_;
  std::unique_ptr<e2e::Process> xvfb_;
  std::unique_ptr<e2e::Process> shell_;
};

TEST_F(DesktopWindowTest, AStartedTillInItsWindowFollowsF11) {
  StartShell(ShellEnv(home_->path() + "/data"));
  ASSERT_TRUE(shell_->WaitForOutput("no existing server — spawning our own after 1 probe over", testsupport::kHangLimit))
      << shell_->Output();
  EXPECT_TRUE(eventually([&] { return CorvaneWindow() == "1280x860+160+70"; }))
      << "1280 x 860, centred in the 1600 x 1000 screen: " << CorvaneWindow() << shell_->Output();
  std::vector<pid_t> kids = childrenOf(shell_->pid());
  ASSERT_EQ(kids.size(), 1u);
  auto env = environOf(kids[0]);
  EXPECT_EQ(env["CV_LISTEN_ADDR"], "127.0.0.1:8080");
  EXPECT_EQ(env["CV_OPEN_BROWSER"], "0");
  ASSERT_EQ(env["CV_DESKTOP_CONTROL_TOKEN"].size(), 64u);
  const std::string control = "http://" + env["CV_DESKTOP_CONTROL_ADDR"];
  const std::vector<std::string> token = {"X-CV-Control-Token: " + env["CV_DESKTOP_CONTROL_TOKEN"]};

  // The first-run page has loaded in the window.
  EXPECT_TRUE(Screenshot("desktop-window.png")) << "the window shows a page";

  const std::string base = "http://127.0.0.1:8080";
  // The window opens after 10 s without the till; a slow start answers later.
  ASSERT_TRUE(eventually([&] { return request("GET", base + "/healthz").status == 200; })) << shell_->Output();
  std::string cookie = SetUpTill(base);
  ASSERT_FALSE(cookie.empty());
  // The shell polls the till: F11 is live.
  Answer toggle;
  ASSERT_TRUE(eventually([&] {
    toggle = request("POST", base + "/api/settings/window-mode/toggle", "", {"Cookie: " + cookie, "HX-Request: true"});
    return toggle.body.find("\"applied\":true") != std::string::npos;
  })) << toggle.status << " " << toggle.body;
  EXPECT_EQ(nlohmann::json::parse(toggle.body)["data"]["window_mode"], "fullscreen");
  nlohmann::json diag;
  ASSERT_TRUE(eventually([&] {
    auto a = request("GET", control + "/diagnostics", "", token);
    diag = nlohmann::json::parse(a.body, nullptr, false);
    return diag.is_object() && diag["data"]["current_window_mode"] == "fullscreen";
  })) << diag.dump();
  EXPECT_TRUE(eventually([&] { return CorvaneWindow() == "1600x1000+0+0"; })) << CorvaneWindow();

  // F11 again: back to the framed window where it was.
  request("POST", base + "/api/settings/window-mode/toggle", "", {"Cookie: " + cookie, "HX-Request: true"});
  EXPECT_TRUE(eventually([&] { return CorvaneWindow() == "1280x860+160+70"; })) << CorvaneWindow();
  EXPECT_EQ(request("POST", control + "/apply-mode", "mode=kiosk", {"Origin: http://127.0.0.1:8080", token[0]}).status,
            403);

  // Closing the shell stops its till in order.
  shell_->Signal(SIGTERM);
  auto status = shell_->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(gone(kids[0]));
  EXPECT_NE(shell_->Output().find("shutting down HTTP server"), std::string::npos) << "the till's own stop ran";
}

TEST_F(DesktopWindowTest, AnAttachedTillKeepsRunning) {
  testsupport::TempDir data("attached-till");
  e2e::ProcessOptions po;
  po.env = {{"CV_DATA_DIR", data.path()}, {"CV_LISTEN_ADDR", "127.0.0.1:8080"}, {"CV_OPEN_BROWSER", "0"},
            {"HOME", home_->path()}};
  e2e::Process till(e2e::PosBinary(), po);
  ASSERT_TRUE(eventually([] { return request("GET", "http://127.0.0.1:8080/healthz").status == 200; })) << till.Output();

  StartShell(ShellEnv(home_->path() + "/data"));
  ASSERT_TRUE(shell_->WaitForOutput("attach gate: no retry window (decided immediately), attached to an existing server "
                                    "after 1 probe over",
                                    testsupport::kHangLimit))
      << shell_->Output();
  ASSERT_TRUE(eventually([&] { return !CorvaneWindow().empty(); })) << shell_->Output();
  EXPECT_TRUE(childrenOf(shell_->pid()).empty()) << "no till of its own";
  shell_->Signal(SIGTERM);
  ASSERT_TRUE(shell_->Wait(testsupport::kHangLimit));
  EXPECT_EQ(request("GET", "http://127.0.0.1:8080/healthz").status, 200) << "the till it attached to still runs";
}

TEST_F(DesktopWindowTest, ATillThatCannotStartLeavesTheFailurePage) {
  for (const char* lang : {"tr", "ar"}) {
  SCOPED_TRACE(lang);
  auto env = ShellEnv(home_->path() + "/data");
  env["CV_DEMO"] = "sometimes";  // the till refuses to start on this
  env["LANG"] = std::string(lang) + "_TR.UTF-8";
  StartShell(env);
  const std::string failed =
      "[ERROR] till server exited before it accepted connections (exit status 1); see till.log in the data folder";
  const std::string gave_up = "not answering on 127.0.0.1:8080 after 10s; opening the window anyway";
  ASSERT_TRUE(eventually([&] {
    std::string out = shell_->Output();
    return out.find(failed) != std::string::npos || out.find(gave_up) != std::string::npos;
  })) << shell_->Output();
  if (shell_->Output().find(failed) == std::string::npos) {
    // The shell waits 10 s for its till; a till this machine starts slower
    // fails after the window has opened on it, and no failure page follows.
    shell_->Signal(SIGTERM);
    // After the signal only the reaping matters.
    (void)shell_->Wait(testsupport::kHangLimit);
    GTEST_SKIP() << "the till took more than the shell's 10 s wait to fail on this machine";
  }
  EXPECT_TRUE(eventually([&] { return CorvaneWindow() == "1280x860+160+70"; })) << CorvaneWindow();
  std::string shot = std::string("desktop-startup-failure-") + lang + ".png";
  EXPECT_TRUE(Screenshot(shot));
  std::string window = testsupport::ReadFile(shotDir() + "/desktop-window.png");
  if (!window.empty()) {
    EXPECT_NE(testsupport::ReadFile(shotDir() + "/" + shot), window) << "the failure page is not the till's page";
  }
  shell_->Signal(SIGTERM);
  auto status = shell_->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  }
}

TEST_F(DesktopWindowTest, KillingTheShellStopsItsTill) {
  StartShell(ShellEnv(home_->path() + "/data"));
  ASSERT_TRUE(eventually([&] { return !CorvaneWindow().empty(); })) << shell_->Output();
  std::vector<pid_t> kids = childrenOf(shell_->pid());
  ASSERT_EQ(kids.size(), 1u);
  shell_->Signal(SIGKILL);
  ASSERT_TRUE(shell_->Wait(testsupport::kHangLimit));
  EXPECT_TRUE(eventually([&] { return gone(kids[0]); })) << "the till ends with the shell that started it";
}

// A till that wants kiosk from its start, away for longer than the shell
// waits (shortened to 3 s): the window becomes the normal 1280 x 860 one,
// never a leftover of the size it had before its first resize, and turns
// kiosk again once a till answers on its address (here a new run of it,
// given the started one's environment), with the till's page loaded again.
TEST_F(DesktopWindowTest, AKioskWindowLeftWhileItsTillIsAwayComesBackWithIt) {
  const std::string data = home_->path() + "/data";
  const std::string base = "http://127.0.0.1:8080";
  {
    e2e::ProcessOptions po;
    po.env = {{"CV_DATA_DIR", data}, {"CV_LISTEN_ADDR", "127.0.0.1:8080"}, {"CV_OPEN_BROWSER", "0"},
              {"HOME", home_->path()}};
    e2e::Process till(e2e::PosBinary(), po);
    ASSERT_TRUE(eventually([&] { return request("GET", base + "/healthz").status == 200; })) << till.Output();
    const std::string cookie = SetUpTill(base);
    ASSERT_FALSE(cookie.empty());
    auto set = request("POST", base + "/api/settings/window-mode", "mode=kiosk",
                       {"Cookie: " + cookie, "HX-Request: true", "Content-Type: application/x-www-form-urlencoded"});
    ASSERT_LT(set.status, 300) << set.status << " " << set.body;
    till.Signal(SIGTERM);
    ASSERT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
  }

  auto env = ShellEnv(data);
  env["CV_TEST_SHELL_UNREACHABLE_SECONDS"] = "3";
  StartShell(env);
  EXPECT_TRUE(eventually([&] { return CorvaneWindow() == "1600x1000+0+0"; }))
      << "kiosk from the start: " << CorvaneWindow() << shell_->Output();
  std::vector<pid_t> kids = childrenOf(shell_->pid());
  ASSERT_EQ(kids.size(), 1u);
  const auto till_env = environOf(kids[0]);
  ::kill(kids[0], SIGTERM);
  ASSERT_TRUE(eventually([&] { return gone(kids[0]); }));

  ASSERT_TRUE(shell_->WaitForOutput("till server unreachable for over 3s while the window hides OS chrome — leaving kiosk",
                                    testsupport::kHangLimit))
      << shell_->Output();
  EXPECT_TRUE(eventually([&] { return CorvaneWindow() == "1280x860+160+70"; }))
      << "the normal window, centred: " << CorvaneWindow();
  EXPECT_TRUE(Screenshot("desktop-kiosk-left.png"));

  e2e::ProcessOptions again;
  again.env = till_env;
  again.cwd = home_->path();
  e2e::Process till(e2e::PosBinary(), again);
  EXPECT_TRUE(eventually([&] { return CorvaneWindow() == "1600x1000+0+0"; }))
      << "kiosk again with the till: " << CorvaneWindow() << till.Output();
  EXPECT_TRUE(Screenshot("desktop-kiosk-back.png", 400)) << "the till's page again, not the engine's error page";

  shell_->Signal(SIGTERM);
  ASSERT_TRUE(shell_->Wait(testsupport::kHangLimit));
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

// Asked for its usage, or given an option it does not know, the shell prints
// the usage and starts nothing: no window and no till on the address it
// would take.
TEST_F(DesktopWindowTest, HelpOrAnUnknownOptionPrintsTheUsageAndStartsNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // besides the usage
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--frobnicate"}, 2, "corvane-desktop: unknown option \"--frobnicate\""},
      {{"--install-autostart", "--frobnicate"}, 2, "corvane-desktop: unknown option \"--frobnicate\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    e2e::ProcessOptions so;
    so.env = ShellEnv(home_->path() + "/data");
    so.cwd = home_->path();
    so.args = c.args;
    e2e::Process shell(CV_DESKTOP_BINARY, so);
    EXPECT_EQ(shell.Wait(testsupport::kHangLimit), c.status) << shell.Output();
    EXPECT_NE(shell.Output().find("Usage: corvane-desktop [--install-autostart]"), std::string::npos) << shell.Output();
    EXPECT_NE(shell.Output().find(c.says), std::string::npos) << shell.Output();
    EXPECT_EQ(shell.Output().find("spawning our own"), std::string::npos) << shell.Output();
    EXPECT_TRUE(CorvaneWindow().empty());
    EXPECT_EQ(request("GET", "http://127.0.0.1:8080/healthz").status, 0) << "nothing listens on 8080";
    EXPECT_FALSE(std::filesystem::exists(home_->path() + "/data/corvane-pos.db")) << "no till ran on the data folder";
    EXPECT_FALSE(std::filesystem::exists(home_->path() + "/config/autostart")) << "no autostart entry written";
  }
}

}  // namespace
}  // namespace cv::desktop
