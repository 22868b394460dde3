#pragma once
// Test support: a network printer on a loopback address, port 9100 by default:
// a raw TCP listener that records the bytes of each connection. It can start
// listening late (connections are refused until then), never listen, reset
// every connection, or hold a connection unread until released.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace cv::print {

class FakePrinter {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Mode { kRead, kReset, kStall };

  struct Conn {
    Clock::time_point accepted;
    Clock::time_point reading;  // when the printer began to read
    bool closed = false;        // the client closed it (end of stream)
    std::string bytes;
  };

  // Bound on 127.0.0.x:port (a free x for port 9100) but not listening yet.
  explicit FakePrinter(int port = 9100) {
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 200 && fd_ < 0; ++tries) {
      int host = port == 9100 ? 2 + static_cast<int>(rng() % 250) : 1;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 4096;  // small buffers, so that a printer that stops reading stops the writer soon
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fd_ = fd;
        host_ = "127.0.0." + std::to_string(host);
        port_ = ntohs(a.sin_port);
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) throw std::runtime_error("fake printer: no free loopback address");
  }

  ~FakePrinter() {
    stop_ = true;
    Release();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : readers_) t.join();
    ::close(fd_);
  }

  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  void Listen(Mode mode = Mode::kRead) {
    mode_ = mode;
    if (::listen(fd_, 16) != 0) throw std::runtime_error("fake printer: listen");
    acceptor_ = std::thread([this] { Accept(); });
  }

  // Lets stalled connections be read.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string addr() const { return host_ + ":" + std::to_string(port_); }

  std::vector<Conn> Conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  // Waits until n connections were accepted and, when closed is set, closed by the client.
  bool WaitFor(size_t n, bool closed, std::chrono::milliseconds limit = testsupport::kHangLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      if (conns_.size() < n) return false;
      if (!closed) return true;
      for (size_t i = 0; i < n; ++i) {
        if (!conns_[i].closed) return false;
      }
      return true;
    });
  }

  // The connections once none waits to be accepted: every connection a
  // client made before the call is among them, so a printer that got no
  // ticket is known as such once its senders are done.
  size_t Settled() {
    std::unique_lock lock(mu_);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (!accepting_ && ::poll(&p, 1, 0) == 0) return conns_.size();
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  // The first connection is held unread for this long, later ones are read at once.
  std::chrono::milliseconds stall_first{0};

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      {
        std::lock_guard lock(mu_);
        accepting_ = true;
      }
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::lock_guard lock(mu_);
        accepting_ = false;
        continue;
      }
      size_t index;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(Conn{.accepted = Clock::now()});
        index = conns_.size() - 1;
        accepting_ = false;
      }
      cv_.notify_all();
      if (mode_ == Mode::kReset) {
        // Reset once the job's first bytes arrived, so the reset meets the
        // write: a reset before any byte would fail the dial instead, which
        // is rightly retried (nothing was sent), and a slow client would
        // see that instead.
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 5000) > 0) {
          char buf[512];
          // Whatever the till sent is drained; only the close after it matters.
          (void)::recv(c, buf, sizeof buf, 0);
        }
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
        continue;
      }
      readers_.emplace_back([this, c, index] { Read(c, index); });
    }
  }

  void Read(int c, size_t index) {
    {
      std::unique_lock lock(mu_);
      if (mode_ == Mode::kStall) {
        cv_.wait(lock, [&] { return released_; });
      } else if (index == 0 && stall_first.count() > 0) {
        cv_.wait_for(lock, stall_first, [&] { return stop_.load(); });
      }
      conns_[index].reading = Clock::now();
    }
    char buf[65536];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      if (stop_ && rc <= 0) break;
      if (rc <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        std::lock_guard lock(mu_);
        conns_[index].closed = n == 0;
        break;
      }
      std::lock_guard lock(mu_);
      conns_[index].bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    cv_.notify_all();
  }

  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  Mode mode_ = Mode::kRead;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> readers_;  // touched only by the acceptor, joined after it
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool accepting_ = false;  // between taking a connection off the backlog and counting it
  std::vector<Conn> conns_;
};

}  // namespace cv::print
