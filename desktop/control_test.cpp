// The shell's control server over loopback: the guard, the four routes with
// and without a window, the heartbeat log and the diagnostics snapshot.
#include "desktop/control.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "desktop/webview_browser_fallback.h"
#include "internal/clock/clock.h"
#include "desktop/shell_test_support.h"
#include "platform/http/testserver_test.h"

namespace cv::desktop {
namespace {

using namespace std::chrono_literals;

// Each test has a server of its own, so operations, recorded mode and heartbeats do not carry over
// from one test to the next. Requests go over real HTTP and therefore pass the mux and the guard
// as well.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::New();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without checking it.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  http::testing::CurlResult Call(const std::string& method, const std::string& path, const std::string& token,
                                 const std::string& body = {}, std::vector<std::string> headers = {}) {
    // An empty token sends no header at all, which is how the table expresses a caller without
    // one.
    if (!token.empty()) headers.push_back("X-CV-Control-Token: " + token);
    if (!body.empty()) headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return client_.Do(method, "http://" + server_->Addr() + path, body, headers);
  }
  std::unique_ptr<ControlServer> server_;
  http::testing::CurlClient client_;
};

TEST_F(ControlTest, TokenAndAddress) {
  EXPECT_TRUE(server_->Addr().starts_with("127.0.0.1:"));
  ASSERT_EQ(server_->Token().size(), 64u);
  EXPECT_EQ(server_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = ControlServer::New();
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Token(), server_->Token()) << "drawn afresh";
}

TEST_F(ControlTest, Routes) {
  const std::string tok = server_->Token();
  // Differs from the token only if that has a letter among its 64 digits. The chance that random
  // hex has none is below one in a trillion.
  std::string upper = tok;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The operations run on the server's side while the test thread waits for the reply, hence the
  // atomic counter here and the mutex around the list.
  std::atomic<int> exits{0};
  std::vector<std::string> applied;
  std::mutex mu;
  auto window = std::make_shared<const windowOps>(windowOps{
      .ExitToOS = [&] {
        ++exits;
        return Status(Ok());
      },
      .ApplyMode = [&](std::string_view mode) -> Status {
        std::lock_guard lock(mu);
        // Noted before the refusal below, so "maximized" is in the list although it failed. That
        // shows the request reached the window.
        applied.emplace_back(mode);
        if (mode == "maximized") return Fail(Error("no monitor for the window"));
        return Ok();
      },
  });
  enum State { kNoWindow, kWindow, kExitOnly };
  struct Case {
    const char* name;
    State state;
    const char* method;
    const char* path;
    // When true, the server's real token is sent and the token field is ignored.
    bool good_token;
    std::string token;  // when not good_token
    // Null sends no Origin header.
    const char* origin;
    std::string body;
    long status;
    std::string reply;
  };
  // The order matters, because all cases share one server. The mode posts that reach the window
  // are kiosk, fullscreen and then the refused maximized, and the checks after the loop rely on
  // that sequence. The Origin case carries the right token and a valid mode, so only the header
  // can explain its 403.
  const Case cases[] = {
      {"any Origin is refused", kWindow, "POST", "/apply-mode", true, "", "http://127.0.0.1:8080", "mode=kiosk", 403,
       "forbidden\n"},
      {"no token", kWindow, "POST", "/exit-to-os", false, "", nullptr, "", 403, "forbidden\n"},
      {"a token in other letter case", kWindow, "POST", "/exit-to-os", false, upper, nullptr, "", 403, "forbidden\n"},
      {"a token cut short", kWindow, "POST", "/input-heartbeat", false, tok.substr(0, 63), nullptr, "", 403,
       "forbidden\n"},
      {"no window yet", kNoWindow, "POST", "/exit-to-os", true, "", nullptr, "", 503,
       "desktop shell window not ready\n"},
      {"no window yet, even for a bad mode", kNoWindow, "POST", "/apply-mode", true, "", nullptr, "mode=Kiosk", 503,
       "desktop shell window not ready\n"},
      {"a window without the apply operation", kExitOnly, "POST", "/apply-mode", true, "", nullptr, "mode=kiosk", 503,
       "desktop shell window not ready\n"},
      {"a mode in other letter case", kWindow, "POST", "/apply-mode", true, "", nullptr, "mode=Kiosk", 400,
       "mode must be one of fullscreen, kiosk, maximized, normal\n"},
      {"no mode", kWindow, "POST", "/apply-mode", true, "", nullptr, "", 400,
       "mode must be one of fullscreen, kiosk, maximized, normal\n"},
      {"kiosk", kWindow, "POST", "/apply-mode", true, "", nullptr, "mode=kiosk", 204, ""},
      {"the mode in the query", kWindow, "POST", "/apply-mode?mode=fullscreen", true, "", nullptr, "", 204, ""},
      {"the window refuses", kWindow, "POST", "/apply-mode", true, "", nullptr, "mode=maximized", 500,
       "no monitor for the window\n"},
      {"exit to the desktop", kWindow, "POST", "/exit-to-os", true, "", nullptr, "", 204, ""},
      {"heartbeat without a window", kNoWindow, "POST", "/input-heartbeat", true, "", nullptr, "", 204, ""},
      {"GET of an action", kWindow, "GET", "/exit-to-os", true, "", nullptr, "", 405, ""},
      {"POST of diagnostics", kWindow, "POST", "/diagnostics", true, "", nullptr, "", 405, ""},
      {"an unknown path, before the guard", kWindow, "POST", "/shutdown", false, "", nullptr, "", 404, ""},
  };
  for (const Case& c : cases) {
    switch (c.state) {
      case kNoWindow: server_->SetOps(nullptr); break;
      case kWindow: server_->SetOps(window); break;
      // Leaves ApplyMode empty, which the route has to treat like a missing window instead of
      // calling an empty function.
      case kExitOnly: server_->SetOps(std::make_shared<const windowOps>(windowOps{.ExitToOS = window->ExitToOS})); break;
    }
    std::vector<std::string> headers;
    if (c.origin) headers.push_back(std::string("Origin: ") + c.origin);
    auto res = Call(c.method, c.path, c.good_token ? tok : c.token, c.body, headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // The replies for 404 and 405 are written by the mux and not by the routes, so their text is
    // not compared.
    if (c.status != 404 && c.status != 405) {
      EXPECT_EQ(res.body, c.reply) << c.name;
    }
  }
  // Five cases ask for /exit-to-os, but the guard, the missing window and the wrong method each
  // stop theirs. Only "exit to the desktop" reaches the operation.
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(applied, (std::vector<std::string>{"kiosk", "fullscreen", "maximized"}));

  auto diag = Call("GET", "/diagnostics", tok);
  ASSERT_EQ(diag.status, 200);
  EXPECT_EQ(diag.Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(diag.body);
  EXPECT_EQ(body["data"]["current_window_mode"], "fullscreen") << "the last mode applied with success";
}

TEST_F(ControlTest, HeartbeatsAndDiagnostics) {
  // The pinned clock moves only through Advance, so ages and uptimes come out as exact numbers.
  // The server from SetUp took its start time from the clock before the pin, which is why a second
  // one is made.
  clock::ScopedPin pin(ToTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}));
  auto fresh = ControlServer::New();  // its uptime starts at the pinned time
  ASSERT_TRUE(fresh);
  server_ = std::move(*fresh);
  // Read after the swap: the replaced server had another token, and a copy of that one would get
  // 403.
  const std::string tok = server_->Token();
  testing::ScopedLog log;

  pin.Advance(10s);
  auto before = nlohmann::json::parse(Call("GET", "/diagnostics", tok).body);
  // Both sides are parsed into the plain json type, which sorts its keys, so this compares content
  // and not order. The order is checked further down with ordered_json.
  EXPECT_EQ(before.dump(), nlohmann::json::parse(R"({"data":{"current_window_mode":"","uptime_seconds":10.0,"addr":")" +
                                                 server_->Addr() + R"("},"error":null})")
                               .dump())
      << "no heartbeat yet: no age at all";
  EXPECT_EQ(log.Count("diagnostics snapshot requested: uptime=10s window_mode=\"\" last_input=none received"),
            1u);

  EXPECT_EQ(Call("POST", "/input-heartbeat", tok).status, 204);
  pin.Advance(30s);
  EXPECT_EQ(Call("POST", "/input-heartbeat", tok).status, 204);
  // One second over the limit, so this gap is logged, as "2m1s"; the 30 s before it stay silent.
  pin.Advance(121s);
  EXPECT_EQ(Call("POST", "/input-heartbeat", tok).status, 204);
  EXPECT_EQ(log.Count("input heartbeat: first heartbeat received"), 1u);
  EXPECT_EQ(log.Count("input heartbeat: resumed after a"), 1u) << "30 s apart is no gap worth a line";
  EXPECT_EQ(log.Count("input heartbeat: resumed after a 2m1s gap"), 1u);

  // The age counts from the last heartbeat and not from the start: 2.5 s, although the server has
  // by now been up for 10 + 30 + 121 + 2.5 = 163.5 s.
  pin.Advance(2500ms);
  // Sets the record directly. Diagnostics reads only that record, so no window operations are
  // needed here.
  server_->SetAppliedMode("kiosk");
  auto after = nlohmann::ordered_json::parse(Call("GET", "/diagnostics", tok).body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : after["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"last_input_age_seconds", "current_window_mode", "uptime_seconds", "addr"}));
  EXPECT_DOUBLE_EQ(after["data"]["last_input_age_seconds"].get<double>(), 2.5);
  EXPECT_EQ(after["data"]["current_window_mode"], "kiosk");
  EXPECT_EQ(log.Count("window_mode=\"kiosk\" last_input=2.5s ago"), 1u);
}

TEST_F(ControlTest, WithoutAWindowTheActionsSucceedAndChangeNothing) {
  // Without this call both actions would answer 503, as no window has installed its operations.
  installNoWindowOps(*server_);
  EXPECT_EQ(Call("POST", "/apply-mode", server_->Token(), "mode=kiosk").status, 204);
  EXPECT_EQ(Call("POST", "/exit-to-os", server_->Token()).status, 204);
  auto diag = nlohmann::json::parse(Call("GET", "/diagnostics", server_->Token()).body);
  // The route itself records the mode once the operation reports success, even though that
  // operation has no window to change.
  EXPECT_EQ(diag["data"]["current_window_mode"], "kiosk") << "only the recorded mode changes";
  // The destructor closes once more at the end of the test, which does nothing after this first
  // call.
  EXPECT_TRUE(server_->Close());
  EXPECT_NE(Call("POST", "/exit-to-os", server_->Token()).status, 204) << "closed";
}

}  // namespace
}  // namespace cv::desktop
