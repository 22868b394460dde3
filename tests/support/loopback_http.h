#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound callers: answers
// each request with the handler's reply (extra header lines, a body cut short,
// or no answer at all when the reply asks for it), can drop a connection
// halfway through a request's body, counts requests, and can hold its answers
// back until released. Stops and joins its threads when
// destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cv::testsupport {

class LoopbackHTTP {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string headers;  // extra header lines, each ending in CRLF
    bool cut = false;     // announce the whole body, send half of it and close
    bool drop = false;    // read the request and close without answering
  };
  using Handler = std::function<Reply(const std::string& request_head)>;
  // Also given the request's body.
  using BodyHandler = std::function<Reply(const std::string& request_head, const std::string& body)>;
  struct WithBody {};

  explicit LoopbackHTTP(Handler handler = nullptr)
      : LoopbackHTTP(handler ? BodyHandler([handler](const std::string& head, const std::string&) { return handler(head); })
                             : BodyHandler(),
                     WithBody{}) {}
  LoopbackHTTP(BodyHandler handler, WithBody) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackHTTP() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      held_ = false;
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  // The head (request line and headers) of the last request.
  std::string last_head() {
    std::lock_guard lock(mu_);
    return last_head_;
  }
  // The body of the last request (as far as its Content-Length says).
  std::string last_body() {
    std::lock_guard lock(mu_);
    return last_body_;
  }

  // Requests whose head the predicate accepts lose their connection halfway
  // through their body: nothing is answered and the handler never sees them.
  void CloseMidBodyWhere(std::function<bool(const std::string& request_head)> pred) {
    std::lock_guard lock(mu_);
    mid_body_ = std::move(pred);
  }

  // While held, requests are read and counted but not answered.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, conn] { Serve(conn); });
    }
  }

  void Serve(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        std::lock_guard lock(mu_);
        if (stop_) break;
        continue;
      }
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      std::string body = head.substr(head.find("\r\n\r\n") + 4);
      size_t want = ContentLength(head.substr(0, head.find("\r\n\r\n")));
      std::function<bool(const std::string&)> mid;
      {
        std::lock_guard lock(mu_);
        mid = mid_body_;
      }
      const bool cut_short = mid && mid(head);
      if (cut_short) want /= 2;
      while (body.size() < want) {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
      }
      if (cut_short) {
        ::close(conn);
        return;
      }
      ++requests_;
      {
        std::unique_lock lock(mu_);
        last_head_ = head.substr(0, head.find("\r\n\r\n"));
        last_body_ = body;
        cv_.wait(lock, [this] { return !held_ || stop_; });
      }
      Reply r = handler_ ? handler_(head, body) : Reply{};
      // The head and the body go out apart: a large body is not copied again.
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\n" + r.headers + "Connection: close\r\n\r\n";
      std::string_view body_out(r.body);
      if (r.cut) body_out = body_out.substr(0, r.body.size() / 2);
      auto sendAll = [conn](std::string_view b) {
        for (size_t done = 0; done < b.size();) {
          ssize_t n = ::send(conn, b.data() + done, b.size() - done, MSG_NOSIGNAL);
          if (n <= 0) return false;
          done += static_cast<size_t>(n);
        }
        return true;
      };
      // What arrived is what the reads after it check.
      if (!r.drop && sendAll(out)) (void)sendAll(body_out);
    }
    ::close(conn);
  }

  static size_t ContentLength(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
  }

  BodyHandler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool held_ = false;
  std::string last_head_;
  std::string last_body_;
  std::function<bool(const std::string&)> mid_body_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A port on 127.0.0.1 where nothing listens: connecting to it is refused.
inline int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace cv::testsupport
