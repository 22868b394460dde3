/*
 * Runs the demo guards, StartService and the curl transport against real sockets on the loopback
 * address, checking both what the caller gets back and what the server saw. The Guard tests switch
 * the process-wide demo flag; the transport tests rely on it being off. LoopbackHTTP serves the
 * simpler exchanges, while KeepAliveServer counts connections and requests and can drop a chosen
 * request, which shows whether a connection was reused or a request repeated. The last test writes
 * its own partial answer by hand.
 */
#include "internal/netaccess/netaccess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <thread>

#include "internal/logging/logger.h"
#include "internal/netaccess/curl.h"
#include "internal/netaccess/dial.h"
#include "internal/netaccess/http.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/eventually.h"

namespace cv::netaccess {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::LoopbackHTTP;

// Passes reads on to a StringBody and notes the close, which a StringBody by itself leaves no
// trace of.
class RecordingBody final : public Body {
 public:
  explicit RecordingBody(std::string data) : inner_(StringBody(std::move(data))) {}
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::shared_ptr<Body> inner_;
};

// The flag outlives a test, and a failed ASSERT returns early, so it is cleared here rather than
// at the end of each test; left on, it would make later requests fail.
class Guard : public ::testing::Test {
 protected:
  void TearDown() override { SetDemo(false); }
};

TEST_F(Guard, DemoRefusesRequestsBeforeAnyNetworkActivity) {
  LoopbackHTTP server([](const std::string&) { return LoopbackHTTP::Reply{200, "pong"}; });
  // Made without a base, so the second round goes through the default transport.
  guardTransport guard;
  // Demo mode comes first because both rounds share one server: its count must still be 0 after
  // the refusal and becomes 1 with the request that goes through.
  for (bool demo : {true, false}) {
    SetDemo(demo);
    auto body = std::make_shared<RecordingBody>("{\"ping\":1}");
    Request req{.method = "POST", .url = server.URL() + "/ping", .body = body, .content_length = 10};
    auto res = guard.RoundTrip(Context::Background(), req);
    // Two different parties close it: the guard in demo mode, the transport otherwise.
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
  // Non-blocking, so that the accept below fails at once when no connection is waiting instead of
  // hanging the test.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The address was bound with port 0, which lets the system pick a free one; this reads back
  // which.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  DialFunc dial = DialContext(TCPDialer(5s));

  SetDemo(true);
  auto refused = dial(Context::Background(), "tcp", address);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOutboundDisabled));
  // A dial that had got through would be waiting in the listen queue, and accept would return its
  // descriptor.
  EXPECT_LT(::accept(lfd, nullptr, nullptr), 0) << "no connection was attempted";

  SetDemo(false);
  // The same dialer now connects. Nobody needs to accept: the kernel completes the handshake for a
  // listening socket from its queue.
  auto conn = dial(Context::Background(), "tcp", address);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_GE(conn->fd(), 0);
  ::close(lfd);
}

TEST_F(Guard, StartServiceSkipsNetworkServicesInDemoMode) {
  auto capture = std::make_shared<LogCapture>();
  // The logger is shared by the process, so its output is put back before the results are checked.
  auto saved = logging::L().Output();
  logging::L().SetOutput(capture);
  int calls = 0;
  SetDemo(true);
  EXPECT_FALSE(StartService("cloud sync", [&] { ++calls; }));
  SetDemo(false);
  EXPECT_TRUE(StartService("alerts", [&] { ++calls; }));
  logging::L().SetOutput(saved);
  // Only "alerts" ran its function; the refused "cloud sync" must not have counted.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(capture->text().find("[INFO] demo mode (ADR-0113): not starting network service \"cloud sync\"\n"),
            std::string::npos)
      << capture->text();
  // A service that does start leaves no line from StartService.
  EXPECT_EQ(capture->text().find("alerts"), std::string::npos);
}

TEST(DefaultTransport, TellsNetworkFailuresApart) {
  // Only the silent server meets the short limit; the others are told apart
  // however long a busy machine takes.
  Client client = NewClient(testsupport::kHangLimit);
  Client impatient = NewClient(300ms);

  // Nothing listens on this port, so the connection is refused rather than left waiting.
  Request refused{.url = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/healthz"};
  auto r1 = client.Do(Context::Background(), refused);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(Is(r1.error(), ErrConnectionRefused)) << r1.error().message();
  // The kinds must exclude each other, or a caller could not tell a refusal from a slow server.
  EXPECT_FALSE(Is(r1.error(), ErrTimeout));

  LoopbackHTTP silent;
  silent.Hold();
  Request slow{.url = silent.URL() + "/healthz"};
  auto r2 = impatient.Do(Context::Background(), slow);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrTimeout)) << r2.error().message();
  silent.Release();

  // The URL is well formed; it is the scheme that the transport does not support.
  Request bad{.url = "ftp://127.0.0.1/file"};
  auto r3 = client.Do(Context::Background(), bad);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(Is(r3.error(), ErrBadRequest)) << r3.error().message();
}

TEST(DefaultTransport, KeepsOnlyTheWantedPartOfABody) {
  LoopbackHTTP server([](const std::string&) { return LoopbackHTTP::Reply{500, std::string(100'000, 'x')}; });
  // The server sends 100,000 bytes and 4,096 are kept. The exchange still succeeds, and the header
  // goes on telling the full length, found here by a lower-case name because Get ignores letter
  // case.
  Request req{.url = server.URL() + "/healthz", .max_response_body = 4096};
  auto res = NewClient(testsupport::kHangLimit).Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.size(), 4096u);
  EXPECT_EQ(res->Get("content-length"), "100000");
}

// A keep-alive HTTP/1.1 server on 127.0.0.1: answers each request on a
// connection in turn, or closes the connection without an answer where the
// test says so. Counts connections and requests.
class KeepAliveServer {
 public:
  // Whether the request (its head), the n-th on its connection (from 1), goes unanswered and its connection closed.
  using Drop = std::function<bool(const std::string& head, int nth)>;
  // Listens before it returns, so a client may connect at once. The acceptor thread starts last,
  // when the descriptor and port it depends on are set, and gives each connection a worker thread
  // of its own.
  explicit KeepAliveServer(Drop drop = nullptr) : drop_(std::move(drop)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("keep-alive server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        // StopListening must not close the socket while this thread may be polling it, so the
        // thread reports itself parked and then waits for the destructor.
        if (!listening_) {
          // Out of its poll for good: the socket may be closed now.
          std::unique_lock lock(state_mu_);
          parked_ = true;
          state_cv_.notify_all();
          state_cv_.wait(lock, [this] { return stop_.load(); });
          break;
        }
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut to 20 ms so that a change of stop_ or listening_ is noticed soon even
        // when nobody connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~KeepAliveServer() {
    {
      // stop_ is set under the mutex the parked acceptor waits with; otherwise the change could
      // fall between its check and its sleep, and the wake-up would be lost.
      std::lock_guard lock(state_mu_);
      stop_ = true;
    }
    state_cv_.notify_all();
    // The acceptor is the only thread that adds workers, so once it is joined the list is final
    // and can be walked without mu_.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    // After StopListening the descriptor is already closed, and its number may belong to something
    // else.
    if (listening_) ::close(fd_);
  }
  // New connections are refused from now on, as by a server that went away.
  void StopListening() {
    // Cleared before the wait, since it is what sends the acceptor to its parking place. This may
    // be called from a worker, as one of the tests does, because the acceptor does not wait for
    // workers while the server runs.
    listening_ = false;
    {
      std::unique_lock lock(state_mu_);
      state_cv_.wait(lock, [this] { return parked_; });
    }
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  // Serves one connection until the client closes it, a request is dropped or the server stops.
  // Bytes read beyond one request stay in the buffer for the next, and nth tells the drop function
  // which request on this connection it is looking at.
  void Serve(int c) {
    std::string in;
    char buf[4096];
    for (int nth = 1; !stop_; ++nth) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
          // Leaves only the inner loop; end is still npos then, and the check after the loop ends
          // the outer one.
          if (stop_) break;
          continue;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      if (end == std::string::npos) break;
      std::string head = in.substr(0, end);
      size_t length = 0;
      // 16 is the length of "Content-Length: ", so the number starts right after it, and stoul
      // stops at the line's end. A request without the header counts as having no body.
      if (size_t at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      // The 4 is the blank line that ends the head: a head of 60 bytes with a body of 2 is
      // complete at 66 bytes. Without reading the body, its bytes would be taken for the start of
      // the next request.
      while (in.size() < end + 4 + length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4 + length);
      // Counted before the drop and before the answer, so dropped requests are included and a
      // client that has its answer already finds it in the count.
      ++requests_;
      if (drop_ && drop_(head, nth)) break;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // MSG_NOSIGNAL turns a write to a connection the client has closed into an error; a SIGPIPE
      // would end the test process.
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(c);
  }

  Drop drop_;
  int fd_ = -1;
  int port_ = 0;
  // Written by one thread and read by others without a lock, hence atomic.
  std::atomic<bool> stop_{false}, listening_{true};
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool parked_ = false;  // the acceptor has stopped polling; guarded by state_mu_
  std::atomic<int> connections_{0}, requests_{0};
  // Held while the acceptor adds to workers_.
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A kept connection carries the next request; one the server closed as a
// request reached it is replaced, and the request sent again only when a
// server may see it twice.
TEST(CurlTransport, KeepsConnectionsAndSendsAgainOnlyWhatMaySafelyGoTwice) {
  // The second request on each connection is read and left unanswered.
  KeepAliveServer server([](const std::string&, int nth) { return nth == 2; });
  auto t = NewCurlTransport({.KeepIdle = std::chrono::seconds(30)});
  auto get = [&] {
    Request r{.url = server.URL() + "/x"};
    return t->RoundTrip(Context::Background(), r);
  };
  auto first = get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "ok");
  // The kept connection's second request is dropped, so this GET travels twice. Requests: the
  // first GET, this one unanswered, this one again on the new connection, which makes 3 over 2
  // connections.
  auto again = get();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(server.connections(), 2) << "the kept connection, then a fresh one for the request sent again";
  EXPECT_EQ(server.requests(), 3);

  Request post{.method = "POST", .url = server.URL() + "/pay", .body = StringBody("{}"), .content_length = 2};
  // This is the second request on the newer connection, so it is dropped too. The count goes from
  // 3 to 4 and no further, which shows that there was no second attempt.
  auto paid = t->RoundTrip(Context::Background(), post);
  EXPECT_FALSE(paid) << "a POST the server may have taken is not sent twice";
  EXPECT_EQ(server.requests(), 4);
}

// A request that went out on a kept connection which then closed may have
// been taken: when the server is gone for the fresh connection too, the
// failure never says the request was not sent.
TEST(CurlTransport, ARequestThatWentOutIsNeverReportedAsNotSent) {
  // The drop function needs the server it is passed to, so it goes through a pointer that is
  // filled in below, before the first request is sent.
  KeepAliveServer* srv = nullptr;
  KeepAliveServer server([&](const std::string&, int nth) {
    // Returns only once the listening socket is closed. The connection is dropped after that, so
    // by the time the client notices, a fresh connection can no longer succeed.
    if (nth == 2) srv->StopListening();
    return nth == 2;
  });
  srv = &server;
  auto t = NewCurlTransport({.KeepIdle = std::chrono::seconds(30)});
  Request first{.url = server.URL() + "/x"};
  ASSERT_TRUE(t->RoundTrip(Context::Background(), first));
  Request post{.method = "POST", .url = server.URL() + "/pay", .body = StringBody("{}"), .content_length = 2};
  auto paid = t->RoundTrip(Context::Background(), post);
  ASSERT_FALSE(paid);
  EXPECT_EQ(server.requests(), 2) << "the POST reached the server";
  // A refusal would tell the caller that the request never left, and a payment might then be made
  // again.
  EXPECT_FALSE(Is(paid.error(), ErrConnectionRefused)) << paid.error().message();
  // Nothing kept now: the next request meets the refusal and says so.
  Request get{.url = server.URL() + "/x"};
  auto refused = t->RoundTrip(Context::Background(), get);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrConnectionRefused)) << refused.error().message();
}

TEST(CurlTransport, ConnectionsGoThroughTheCallersDialer) {
  KeepAliveServer server;
  std::vector<std::string> dialled;
  auto through = NewCurlTransport({.Dial = [&](const Context& ctx, std::string_view net, std::string_view addr) {
    dialled.emplace_back(addr);
    return TCPDialer(std::chrono::seconds(5))(ctx, net, addr);
  }});
  Request r{.url = server.URL() + "/x"};
  auto ok = through->RoundTrip(Context::Background(), r);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(dialled, std::vector<std::string>{server.URL().substr(7)});

  const Error refused("dialer says no");
  auto closed = NewCurlTransport({.Dial = [&](const Context&, std::string_view, std::string_view) -> Result<Socket> {
    return Fail(refused);
  }});
  Request r2{.url = server.URL() + "/x"};
  auto no = closed->RoundTrip(Context::Background(), r2);
  ASSERT_FALSE(no);
  // The dialer's own error must stay recognisable through whatever the transport wraps around it.
  EXPECT_TRUE(Is(no.error(), refused)) << no.error().message();
  // Only the first transport reached the server.
  EXPECT_EQ(server.requests(), 1);
}

TEST(CurlTransport, RefusesHeadersThatWouldSplitTheRequest) {
  KeepAliveServer server;
  // Four ways to break a header: a line break in the value that would begin a header of its own, a
  // line break in the name, a colon in the name, and an empty name.
  for (Header bad : {Header{"X-A", "1\r\nX-Injected: 2"}, Header{"X-B\n", "1"}, Header{"X:C", "1"}, Header{"", "1"}}) {
    Request r{.url = server.URL() + "/x", .headers = {bad}};
    auto res = NewClient(testsupport::kHangLimit).Do(Context::Background(), r);
    ASSERT_FALSE(res) << bad.name;
    EXPECT_TRUE(Is(res.error(), ErrBadRequest)) << res.error().message();
  }
  // The refusal has to come before anything is written; an error after sending would show up in
  // this count.
  EXPECT_EQ(server.requests(), 0);
}

// What a request's before_send puts on record is there before the server can
// have the request, on a fresh connection and on a kept one alike; a request
// that never reaches a connection never asks it, and one it refuses is
// never written.
TEST(CurlTransport, BeforeSendRunsOnlyAsTheRequestGoesOut) {
  KeepAliveServer server;
  const Error refused("not on record");
  struct Case {
    const char* name;
    std::shared_ptr<Transport> transport;
  } cases[] = {{"one connection per request", NewCurlTransport({})},
               {"kept connections", NewCurlTransport({.KeepIdle = std::chrono::seconds(30)})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen_by_server;  // the server's count of requests as each call came
    auto post = [&](const std::string& url, bool refuse) {
      Request r{.method = "POST", .url = url, .body = StringBody("[]"), .content_length = 2};
      r.before_send = [&, refuse]() -> Result<void> {
        // The server counts a request once it has read it, so the number noted here shows whether
        // this one had already arrived.
        seen_by_server.push_back(server.requests());
        if (refuse) return Fail(refused);
        return {};
      };
      return c.transport->RoundTrip(Context::Background(), r);
    };
    // Both cases use the same server, so counts are compared with this starting value: the first
    // case begins at 0 and expects 0 and 1, the second begins at 2 and expects 2 and 3.
    const int before = server.requests();
    for (int i = 0; i < 2; ++i) {
      auto sent = post(server.URL() + "/sales", false);
      ASSERT_TRUE(sent) << sent.error().message();
    }
    EXPECT_EQ(seen_by_server, (std::vector<int>{before, before + 1})) << "each asked before the server had it";

    seen_by_server.clear();
    auto stopped = post(server.URL() + "/sales", true);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(Is(stopped.error(), refused)) << stopped.error().message();
    // It was asked once and not again, so the refusal did not lead to another attempt.
    EXPECT_EQ(seen_by_server.size(), 1u);
    EXPECT_EQ(server.requests(), before + 2) << "a request its before_send refused is not written";

    seen_by_server.clear();
    auto nowhere = post("http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/sales", false);
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(Is(nowhere.error(), ErrConnectionRefused)) << nowhere.error().message();
    EXPECT_TRUE(seen_by_server.empty()) << "no connection, nothing asked";
  }
}

// An answer that stops coming part way is given up after the request's
// read_idle, however long the exchange itself may take.
TEST(CurlTransport, AnAnswerGoneSilentEndsTheExchange) {
  testsupport::HeldPort port;
  std::atomic<bool> done{false};
  std::thread server([&] {
    int c = ::accept4(port.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Announces 100 bytes but sends 3, so the client has to go on waiting for the other 97.
    std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    // What arrived is what the reads after it check.
    (void)::send(c, part.data(), part.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Reads the request and then blocks, which keeps the connection open and silent. It ends when
    // the client gives up and closes its side.
    while (!done && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  });
  std::string got;
  Request r{.url = "http://127.0.0.1:" + std::to_string(port.port()) + "/stream", .read_idle = 200ms};
  r.body_sink = [&](std::string_view b) -> Result<void> {
    got += b;
    return {};
  };
  auto res = NewClient(testsupport::kHangLimit).Do(Context::Background(), r);
  // Set before the join, so that the server thread leaves its loop after its current read.
  done = true;
  server.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout)) << res.error().message();
  // What came before the silence still reached the sink, although the exchange as a whole failed.
  EXPECT_EQ(got, "abc");
}

}  // namespace
}  // namespace cv::netaccess
