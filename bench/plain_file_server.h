#pragma once
// The reference of the benchmarks that weigh a page against the same bytes
// served plain: an HTTP/1.1 server on a loopback port of its own that answers
// every request on a kept connection with one file held in memory, and does
// nothing else (no parsing beyond the request's end, no headers read, no
// logging), as a plain file server serves a static file: a few
// event loops (epoll), the connections dealt to them in turn, each answer
// written with writev as far as the socket takes it and the rest when it
// drains. Its threads run on the CPUs of the thread that starts it.
// Header-only.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cv::benchsupport {

class PlainFileServer {
 public:
  PlainFileServer(std::string body, int loops)
      : body_(std::move(body)),
        head_("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\n\r\n") {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 256) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < std::max(1, loops); ++i) loops_.push_back(std::make_unique<loop>(*this));
    acceptor_ = std::thread([this] { accept(); });
  }
  ~PlainFileServer() {
    stopping_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    loops_.clear();
    if (listen_ >= 0) ::close(listen_);
  }
  PlainFileServer(const PlainFileServer&) = delete;
  PlainFileServer& operator=(const PlainFileServer&) = delete;

  // 0 when the server could not listen.
  int port() const { return port_; }

 private:
  struct conn {
    std::string in;
    size_t sent = 0;  // of the answer being written; 0 when none is
    bool writing = false;
  };

  class loop {
   public:
    explicit loop(PlainFileServer& s) : s_(s), ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
      epoll_event ev{.events = EPOLLIN, .data = {.fd = wake_}};
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
      thread_ = std::thread([this] { run(); });
    }
    ~loop() {
      uint64_t one = 1;
      // A full wake-up pipe wakes the loop just the same.
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
      for (auto& [fd, c] : conns_) ::close(fd);
      ::close(wake_);
      ::close(ep_);
    }
    void Add(int fd) {
      epoll_event ev{.events = EPOLLIN | EPOLLOUT | EPOLLET, .data = {.fd = fd}};
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

   private:
    void run() {
      epoll_event events[64];
      for (;;) {
        int n = ::epoll_wait(ep_, events, 64, -1);
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake_) return;
          if (!step(fd, conns_[fd])) {
            ::close(fd);
            conns_.erase(fd);
          }
        }
      }
    }

    // Reads what came, answers each whole request and writes what the
    // socket takes; false once the connection is done.
    bool step(int fd, conn& c) {
      char buf[16384];
      for (;;) {
        if (c.writing) {
          if (!write(fd, c)) return false;
          if (c.writing) return true;  // the rest when the socket drains
        }
        size_t end = c.in.find("\r\n\r\n");
        if (end != std::string::npos) {
          c.in.erase(0, end + 4);
          c.writing = true;
          c.sent = 0;
          continue;
        }
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.in.append(buf, static_cast<size_t>(got));
      }
    }

    bool write(int fd, conn& c) {
      const std::string& head = s_.head_;
      const std::string& body = s_.body_;
      while (c.sent < head.size() + body.size()) {
        iovec parts[2];
        int count = 0;
        if (c.sent < head.size()) {
          parts[count++] = {const_cast<char*>(head.data()) + c.sent, head.size() - c.sent};
          parts[count++] = {const_cast<char*>(body.data()), body.size()};
        } else {
          parts[count++] = {const_cast<char*>(body.data()) + (c.sent - head.size()), body.size() - (c.sent - head.size())};
        }
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.sent += static_cast<size_t>(n);
      }
      c.writing = false;
      return true;
    }

    PlainFileServer& s_;
    int ep_, wake_;
    std::unordered_map<int, conn> conns_;
    std::thread thread_;
  };

  void accept() {
    for (size_t next = 0; !stopping_; ++next) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      loops_[next % loops_.size()]->Add(fd);
    }
  }

  std::string body_, head_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<loop>> loops_;
  std::thread acceptor_;
};

}  // namespace cv::benchsupport
