#include "internal/lantls/sniff_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/lantls/cert.h"
#include "platform/http/http.h"
#include "tests/support/curl_get.h"
#include "tests/support/files.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/eventually.h"

namespace cv::lantls {
namespace {

using namespace std::chrono_literals;
using testsupport::CurlGet;

int Connect(int port) {
  int fd = testsupport::ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Whether the peer closed the socket, waiting at most the limit (a bound
// against a hang, never a condition).
bool PeerClosed(int fd, std::chrono::milliseconds limit = testsupport::kHangLimit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

class Sniffing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = LoadOrCreate(dir_.path());
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
  }
  // A listener on a free loopback port.
  std::unique_ptr<SniffListener> Make(std::chrono::nanoseconds first_byte) {
    auto l = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    port_ = l->port();
    return std::make_unique<SniffListener>(std::move(*l), cert_->TLSConfig(), first_byte);
  }
  std::string URL(std::string_view scheme) const { return fmt::format("{}://127.0.0.1:{}/who", scheme, port_); }

  testsupport::TempDir dir_{"sniff"};
  std::shared_ptr<const Cert> cert_;
  int port_ = 0;
};

// The real server behind the listener, answering how the request arrived;
// the listener's thread hands it each connection, as in the till.
class Served {
 public:
  explicit Served(SniffListener& l, http::Handler handler = [](http::ResponseWriter& w, http::Request& r) {
    // A failed write shows in what the test's client reads.
    (void)w.Write(r.tls() ? "tls " + ServedPin(r) : std::string("plain"));
  })
      : server_(std::move(handler)), listener_(l) {
    accepting_ = std::thread([this] {
      // Serving ends at the test's shutdown; how it ended is not under test.
      (void)listener_.Serve([this](std::unique_ptr<http::Transport> t) { server_.ServeConn(std::move(t)); });
    });
  }
  ~Served() {
    // The test's own server goes with it; how it stopped is not under test.
    (void)listener_.Close();
    accepting_.join();
    // The test's own server goes with it; how it stopped is not under test.
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
  }

 private:
  http::Server server_;
  SniffListener& listener_;
  std::thread accepting_;
};

TEST_F(Sniffing, PlainAndTLSOnOnePort) {
  auto l = Make(testsupport::kHangLimit);
  Served served(*l);
  auto restore = SetServing(cert_);

  auto plain = CurlGet(URL("http"));
  EXPECT_EQ(plain.code, CURLE_OK) << plain.error;
  EXPECT_EQ(plain.body, "plain");

  auto tls = CurlGet(URL("https"), {.pin = cert_->Pin(), .offer_h2 = true});
  EXPECT_EQ(tls.code, CURLE_OK) << tls.error;
  EXPECT_EQ(tls.body, "tls " + cert_->Pin());
  EXPECT_EQ(tls.http_version, CURL_HTTP_VERSION_1_1) << "HTTP/2 is never agreed";

  auto old = CurlGet(URL("https"), {.tls12_only = true});
  EXPECT_NE(old.code, CURLE_OK) << "TLS 1.2 is refused";
  EXPECT_EQ(old.status, 0);

  auto wrong = CurlGet(URL("https"), {.pin = std::string(64, 'a')});
  EXPECT_EQ(wrong.code, CURLE_SSL_PINNEDPUBKEYNOTMATCH);

  auto after = CurlGet(URL("http"));
  EXPECT_EQ(after.body, "plain") << "failed handshakes leave the port serving";
  restore();
}

TEST_F(Sniffing, SilentClientsDoNotHoldUpOthers) {
  auto l = Make(60s);
  Served served(*l);
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(Connect(port_));
  auto answer = CurlGet(URL("http"));
  EXPECT_EQ(answer.body, "plain") << answer.error;
  auto tls = CurlGet(URL("https"));
  EXPECT_EQ(tls.code, CURLE_OK) << tls.error;
  for (int fd : silent) ::close(fd);
}

// Connections that arrive while others wait for their first byte are taken
// in the same round as the wake-up; every one of a burst is answered.
TEST_F(Sniffing, EveryConnectionOfABurstIsAnswered) {
  auto l = Make(testsupport::kHangLimit);
  Served served(*l);
  constexpr int kBurst = 300;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) fds.push_back(Connect(port_));
  const std::string_view request = "GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int fd : fds) ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  int answered = 0;
  for (int fd : fds) {
    std::string got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.starts_with("HTTP/1.1 200") && got.ends_with("plain")) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, kBurst);
}

TEST_F(Sniffing, ASilentClientIsHandedOnAsPlainAfterTheWait) {
  auto l = Make(100ms);
  int fd = Connect(port_);
  auto t = l->Accept();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE((*t)->tls());
  // Its bytes now reach the plain transport.
  ASSERT_EQ(::send(fd, "late", 4, MSG_NOSIGNAL), 4);
  pollfd p{(*t)->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[8];
  auto io = (*t)->ReadSome(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, io.n), "late");
  ::close(fd);
}

TEST_F(Sniffing, TheFirstByteStaysUnreadAndEarlyClosersNeverArrive) {
  auto l = Make(60s);
  ::close(Connect(port_));  // connects and leaves at once
  int fd = Connect(port_);
  ASSERT_EQ(::send(fd, "hello world", 11, MSG_NOSIGNAL), 11);
  auto t = l->Accept();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE((*t)->tls());
  std::string got;
  while (got.size() < 11) {
    pollfd p{(*t)->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[4];  // small reads: the order must hold across them
    auto io = (*t)->ReadSome(buf, sizeof buf);
    ASSERT_GT(io.n, 0u);
    got.append(buf, io.n);
  }
  EXPECT_EQ(got, "hello world");
  ::close(fd);
}

// Serve hands each connection over as it is decided, a new one on the
// listener's own thread, and ends with Close.
TEST_F(Sniffing, ServeHandsEachConnectionOnTheListenersThreadUntilClose) {
  auto l = Make(60s);
  int early = Connect(port_);
  ASSERT_EQ(::send(early, "G", 1, MSG_NOSIGNAL), 1);
  std::mutex mu;
  std::vector<std::thread::id> takers;
  std::vector<std::unique_ptr<http::Transport>> taken;
  Status served = Ok();
  std::thread::id serving;
  std::thread server([&] {
    serving = std::this_thread::get_id();
    served = l->Serve([&](std::unique_ptr<http::Transport> t) {
      std::lock_guard lock(mu);
      takers.push_back(std::this_thread::get_id());
      taken.push_back(std::move(t));
    });
  });
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return taken.size() == 1;
  }));
  int late = Connect(port_);
  ASSERT_EQ(::send(late, "\x16", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return taken.size() == 2;
  }));
  ASSERT_TRUE(l->Close());
  server.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrListenerClosed));
  EXPECT_FALSE(taken[0]->tls());
  EXPECT_TRUE(taken[1]->tls());
  EXPECT_NE(takers[1], serving) << "a new connection waits for no other thread";
  ::close(early);
  ::close(late);
}

// A client of the port over TLS or plain TCP, its socket blocking up to the
// hang limit: it sends what it has to say and only then reads, as a client
// that sends its whole body before it looks for an answer does.
class Client {
 public:
  Client(int port, bool tls) : fd_(Connect(port)) {
    timeval limit{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(testsupport::kHangLimit).count(),
                  .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    EXPECT_EQ(SSL_connect(ssl_), 1) << "the handshake";
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // Whether all of data went out.
  bool Send(std::string_view data) {
    if (!ssl_) return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    size_t n = 0;
    return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size();
  }
  // What arrives until it holds until, the end, or a failure.
  std::string ReadUntil(std::string_view until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      size_t n = 0;
      if (ssl_) {
        if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) break;
      } else {
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) break;
        n = static_cast<size_t>(r);
      }
      got.append(buf, n);
    }
    return got;
  }
  // Says it has said all and waits for the server's end: whether the
  // connection ends without a reset (the server read all that came before it
  // closed), whatever is still on its way below TLS.
  bool EndsWithoutReset() {
    ::shutdown(fd_, SHUT_WR);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A request refused before its body is read (413 for a declared length over
// a route's bound) is answered while its client is still sending: the server
// half-closes and reads what still comes, the way it came, so that the
// client's body never meets a reset that would cost it the answer (it
// failed its send and saw no status at all). Over TLS the server read the
// socket itself between its TLS reads, cut a record, and closed at once. A
// client that goes on sending beyond the bound is closed all the same.
TEST_F(Sniffing, AnAnswerGivenBeforeTheBodyIsReadReachesAClientStillSendingIt) {
  // A send after a reset fails with its error rather than ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  auto l = Make(testsupport::kHangLimit);
  Served served(*l, [](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Connection", "close");
    http::PlainError(w, "too large", 413);
  });
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    constexpr size_t kBody = 512 << 10;
    Client c(port_, tls);
    ASSERT_TRUE(c.Send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kBody)));
    const std::string answer = c.ReadUntil("too large");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    // The answer is in; the body follows it all the same, in the pieces a
    // client's writes make of it.
    const std::string piece(16 << 10, 'x');
    size_t sent = 0;
    while (sent < kBody && c.Send(piece)) sent += piece.size();
    EXPECT_EQ(sent, kBody) << "the whole body went out";
    EXPECT_TRUE(c.EndsWithoutReset()) << "the server read it all before it closed";
  }
  // Beyond what the server reads to let an answer reach its client, a
  // client that never stops sending is closed.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls, without end" : "plain, without end");
    Client c(port_, tls);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil("too large").starts_with("HTTP/1.1 413"));
    const std::string piece(64 << 10, 'x');
    size_t sent = 0;
    while (sent < (size_t{1} << 30) && c.Send(piece)) sent += piece.size();
    EXPECT_LT(sent, size_t{1} << 30) << "the server stopped reading and closed";
  }
}

TEST_F(Sniffing, CloseEndsTheWaitAndAccept) {
  auto l = Make(60s);
  int fd = Connect(port_);
  Result<std::unique_ptr<http::Transport>> accepted = Fail(Error("not yet"));
  std::thread waiter([&] { accepted = l->Accept(); });
  ASSERT_TRUE(l->Close());
  waiter.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(Is(accepted.error(), ErrListenerClosed));
  EXPECT_EQ(accepted.error().message(), "use of closed network connection");
  EXPECT_TRUE(PeerClosed(fd)) << "the waiting connection was closed";
  auto again = l->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrListenerClosed));
  auto after = l->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrListenerClosed));
  ::close(fd);
}

}  // namespace
}  // namespace cv::lantls
