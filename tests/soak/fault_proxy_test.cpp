// The fault proxy against an echo server of the test: what reaches the
// server and what comes back in each mode. Every wait is on an event (bytes,
// an end of stream) with the hang limit; none decides a case by time.

#include "tests/soak/fault_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"

namespace cv::soak {
namespace {

int connectTo(int port) {
  int fd = testsupport::ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  timeval limit{static_cast<time_t>(testsupport::kHangLimit.count()), 0};
  // Only a bound against a hang: without it a stuck read waits for the test's own limit.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Echoes every byte; keeps what it was sent.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(held_.fd(), nullptr, nullptr)) >= 0;) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          {
            std::lock_guard lock(mu_);
            got_.append(buf, static_cast<size_t>(n));
          }
          // What arrived is what the reads after it check.
          (void)::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(held_.fd(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return held_.port(); }
  std::string got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  testsupport::HeldPort held_;
  std::mutex mu_;
  std::string got_;
  std::thread thread_;
};

// What the client reads until the stream ends or n bytes came.
std::string readUpTo(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// Two TLS application-data records as a client sends them after its
// handshake: its Finished, then the request.
std::string tlsRecords() {
  std::string one = std::string("\x17\x03\x03\x00\x03", 5) + "fin", two = std::string("\x17\x03\x03\x00\x03", 5) + "req";
  return one + two;
}

TEST(FaultProxy, EachModeDoesToTheLinkWhatItSays) {
  EchoServer server;
  FaultProxy proxy(server.port());
  const std::string request = tlsRecords();
  struct Case {
    Fault mode;
    int arg;
    size_t reaches_server;  // bytes of the request the server gets
    bool answered;          // the client reads the echo
  } cases[] = {
      {Fault::kPass, 0, request.size(), true},
      {Fault::kDelay, 50, request.size(), true},
      // Applied, answer lost: all of it reaches the server, nothing comes back.
      {Fault::kDropReply, 0, request.size(), false},
      {Fault::kCut, 7, 7, false},
      {Fault::kRefuse, 0, 0, false},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultName(c.mode));
    proxy.Set(c.mode, c.arg);
    int fd = connectTo(proxy.port());
    // What arrived is what the reads after it check.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(testsupport::Eventually([&] { return server.got().size() >= seen + c.reaches_server; }));
    const std::string back = readUpTo(fd, request.size());
    EXPECT_EQ(back, c.answered ? request : "");
    ::close(fd);
    // Nothing more than the case lets through reaches the server.
    EXPECT_EQ(server.got().size(), seen + c.reaches_server);
    seen = server.got().size();
  }
}

TEST(FaultProxy, AChangeOfModeEndsTheConnectionsItHolds) {
  EchoServer server;
  FaultProxy proxy(server.port());
  proxy.Set(Fault::kBlackHole);
  int fd = connectTo(proxy.port());
  // What arrived is what the reads after it check.
  (void)::send(fd, "x", 1, MSG_NOSIGNAL);
  // Held without an answer until the link heals; then the stream ends.
  ASSERT_TRUE(testsupport::Eventually([&] { return proxy.connections() == 1; }));
  proxy.Set(Fault::kPass);
  EXPECT_EQ(readUpTo(fd, 1), "");
  ::close(fd);
  EXPECT_EQ(server.got(), "") << "a black hole forwards nothing";
}

}  // namespace
}  // namespace cv::soak
