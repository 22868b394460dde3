#include "internal/netaccess/netaccess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "internal/logging/logger.h"
#include "internal/netaccess/dial.h"
#include "internal/netaccess/http.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/eventually.h"

namespace cv::netaccess {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::LoopbackHTTP;

class RecordingBody final : public Body {
 public:
  explicit RecordingBody(std::string data) : inner_(StringBody(std::move(data))) {}
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::shared_ptr<Body> inner_;
};

class Guard : public ::testing::Test {
 protected:
  void TearDown() override { SetDemo(false); }
};

TEST_F(Guard, DemoRefusesRequestsBeforeAnyNetworkActivity) {
  LoopbackHTTP server([](const std::string&) { return LoopbackHTTP::Reply{200, "pong"}; });
  guardTransport guard;
  for (bool demo : {true, false}) {
    SetDemo(demo);
    auto body = std::make_shared<RecordingBody>("{\"ping\":1}");
    Request req{.method = "POST", .url = server.URL() + "/ping", .body = body, .content_length = 10};
    auto res = guard.RoundTrip(Context::Background(), req);
    EXPECT_TRUE(body->closed) << "demo=" << demo << ": the body is closed, sent or not";
    if (demo) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(Is(res.error(), ErrOutboundDisabled));
      EXPECT_EQ(res.error().message(), "outbound network is disabled on the public demo till");
      EXPECT_EQ(server.requests(), 0);
    } else {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "pong");
      EXPECT_EQ(server.requests(), 1);
      EXPECT_NE(server.last_head().find("POST /ping HTTP/1.1"), std::string::npos) << server.last_head();
    }
  }
}

TEST_F(Guard, DialsAreRefusedInDemoMode) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  DialFunc dial = DialContext(TCPDialer(5s));

  SetDemo(true);
  auto refused = dial(Context::Background(), "tcp", address);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOutboundDisabled));
  EXPECT_LT(::accept(lfd, nullptr, nullptr), 0) << "no connection was attempted";

  SetDemo(false);
  auto conn = dial(Context::Background(), "tcp", address);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_GE(conn->fd(), 0);
  ::close(lfd);
}

TEST_F(Guard, StartServiceSkipsNetworkServicesInDemoMode) {
  auto capture = std::make_shared<LogCapture>();
  auto saved = logging::L().Output();
  logging::L().SetOutput(capture);
  int calls = 0;
  SetDemo(true);
  EXPECT_FALSE(StartService("cloud sync", [&] { ++calls; }));
  SetDemo(false);
  EXPECT_TRUE(StartService("alerts", [&] { ++calls; }));
  logging::L().SetOutput(saved);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(capture->text().find("[INFO] demo mode (ADR-0113): not starting network service \"cloud sync\"\n"),
            std::string::npos)
      << capture->text();
  EXPECT_EQ(capture->text().find("alerts"), std::string::npos);
}

TEST(DefaultTransport, TellsNetworkFailuresApart) {
  // Only the silent server meets the short limit; the others are told apart
  // however long a busy machine takes.
  Client client = NewClient(testsupport::kHangLimit);
  Client impatient = NewClient(300ms);

  Request refused{.url = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/healthz"};
  auto r1 = client.Do(Context::Background(), refused);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(Is(r1.error(), ErrConnectionRefused)) << r1.error().message();
  EXPECT_FALSE(Is(r1.error(), ErrTimeout));

  LoopbackHTTP silent;
  silent.Hold();
  Request slow{.url = silent.URL() + "/healthz"};
  auto r2 = impatient.Do(Context::Background(), slow);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrTimeout)) << r2.error().message();
  silent.Release();

  Request bad{.url = "ftp://127.0.0.1/file"};
  auto r3 = client.Do(Context::Background(), bad);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(Is(r3.error(), ErrBadRequest)) << r3.error().message();
}

TEST(DefaultTransport, KeepsOnlyTheWantedPartOfABody) {
  LoopbackHTTP server([](const std::string&) { return LoopbackHTTP::Reply{500, std::string(100'000, 'x')}; });
  Request req{.url = server.URL() + "/healthz", .max_response_body = 4096};
  auto res = NewClient(testsupport::kHangLimit).Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.size(), 4096u);
  EXPECT_EQ(res->Get("content-length"), "100000");
}

}  // namespace
}  // namespace cv::netaccess
