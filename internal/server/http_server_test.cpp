// The till's server refuses headers past 64 KiB and serves those within it.
#include "internal/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace cv::server {
namespace {

std::string RoundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(HTTPServer, HeaderLimitIs64KiB) {
  // A failed write shows in what the test's client reads.
  auto srv = New([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  auto l = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = l->port();
  // Serving ends at the test's shutdown; how it ended is not under test.
  std::thread serving([&, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  auto request = [](size_t total) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
    std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  EXPECT_EQ(RoundTrip(port, request(65000)).rfind("HTTP/1.1 200 OK", 0), 0u);
  auto big = RoundTrip(port, request(65537));
  EXPECT_EQ(big.rfind("HTTP/1.1 431 ", 0), 0u) << big.substr(0, 100);
  // The test's own server goes with it; how it stopped is not under test.
  (void)srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
}

}  // namespace
}  // namespace cv::server
