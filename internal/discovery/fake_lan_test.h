#pragma once
// Test support: a small shop network on loopback. Hosts 127.0.0.2 to .6 (Linux
// routes all of 127.0.0.0/8 to loopback) each hold the same few port numbers,
// bound but not listening, so that a port refuses on every host where no
// device was put and nothing else on the machine can answer there. A device
// is a handler run for each connection on its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cv::discovery {

class FakeLan {
 public:
  static constexpr int kFirstHost = 2;
  static constexpr int kLastHost = 6;

  // Runs for one accepted connection; returns when done with it or when stop is set.
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit FakeLan(int ports) {
    for (int i = 0; i < ports; ++i) Reserve();
  }

  ~FakeLan() {
    stop_ = true;
    for (auto& t : acceptors_) t.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    for (auto& [key, fd] : fds_) ::close(fd);
  }

  FakeLan(const FakeLan&) = delete;
  FakeLan& operator=(const FakeLan&) = delete;

  int port(int i) const { return ports_.at(static_cast<size_t>(i)); }
  static std::string host(int h) { return "127.0.0." + std::to_string(h); }
  std::string addr(int h, int i) const { return host(h) + ":" + std::to_string(port(i)); }

  // Puts a device on host h at port(i).
  void Serve(int h, int i, Handler handler) {
    int fd = fds_.at({h, i});
    if (::listen(fd, 64) != 0) throw std::runtime_error("fake lan: listen");
    acceptors_.emplace_back([this, fd, h, i, handler = std::move(handler)] {
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        ++accepted_[{h, i}];
        conns_.emplace_back([this, c, handler] {
          handler(c, stop_);
          ::close(c);
        });
      }
    });
  }

  // Connections the device on host h at port(i) accepted so far.
  int Accepted(int h, int i) {
    std::lock_guard lock(mu_);
    return accepted_[{h, i}];
  }

 private:
  static int Bind(int h, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(h));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // One port number free on every host, held on all of them.
  void Reserve() {
    for (int tries = 0; tries < 100; ++tries) {
      int first = Bind(kFirstHost, 0);
      if (first < 0) continue;
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
      int port = ntohs(a.sin_port);
      std::map<int, int> held{{kFirstHost, first}};
      for (int h = kFirstHost + 1; h <= kLastHost; ++h) {
        int fd = Bind(h, port);
        if (fd < 0) break;
        held[h] = fd;
      }
      if (static_cast<int>(held.size()) == kLastHost - kFirstHost + 1) {
        int i = static_cast<int>(ports_.size());
        ports_.push_back(port);
        for (auto [h, fd] : held) fds_[{h, i}] = fd;
        return;
      }
      for (auto [h, fd] : held) ::close(fd);
    }
    throw std::runtime_error("fake lan: no port free on every host");
  }

  std::vector<int> ports_;
  std::map<std::pair<int, int>, int> fds_;  // (host, port index) → bound socket
  std::atomic<bool> stop_{false};
  std::vector<std::thread> acceptors_;
  std::mutex mu_;
  std::vector<std::thread> conns_;               // guarded by mu_
  std::map<std::pair<int, int>, int> accepted_;  // guarded by mu_
};

// Reads until n bytes are in out, the peer closes or stop is set; true with n bytes.
inline bool ReadBytes(int fd, size_t n, std::string& out, const std::atomic<bool>& stop) {
  while (out.size() < n && !stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return out.size() >= n;
}

inline void WriteBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Holds the connection open, reading and dropping whatever comes, until the
// peer closes or the test ends.
inline void HoldOpen(int fd, const std::atomic<bool>& stop) {
  std::string sink;
  while (ReadBytes(fd, sink.size() + 1, sink, stop)) {
  }
}

// A receipt printer: answers DLE EOT 1 with one status byte; a connection that
// sends anything else gets nothing.
inline FakeLan::Handler StatusByte(uint8_t status) {
  return [status](int fd, const std::atomic<bool>& stop) {
    std::string req;
    if (!ReadBytes(fd, 3, req, stop) || req != std::string("\x10\x04\x01", 3)) return;
    WriteBytes(fd, std::string(1, static_cast<char>(status)));
    HoldOpen(fd, stop);
  };
}

// Takes the request and hangs up without a byte.
inline FakeLan::Handler HangUp() {
  return [](int fd, const std::atomic<bool>& stop) {
    std::string req;
    // The request's bytes only have to arrive before the hang-up.
    (void)ReadBytes(fd, 1, req, stop);
  };
}

// Accepts and never answers.
inline FakeLan::Handler Silent() {
  return [](int fd, const std::atomic<bool>& stop) { HoldOpen(fd, stop); };
}

// An IPP server: reads one HTTP request and answers with respond(path, body)
// (a whole HTTP answer), keeping each path asked.
class FakeIPP {
 public:
  using Respond = std::function<std::string(const std::string& path, const std::string& body)>;
  explicit FakeIPP(Respond respond) : respond_(std::move(respond)) {}

  FakeLan::Handler Handler() {
    return [this](int fd, const std::atomic<bool>& stop) {
      std::string in;
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadBytes(fd, in.size() + 1, in, stop)) return;
      }
      std::string head = in.substr(0, end);
      std::string body = in.substr(end + 4);
      size_t cl = head.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      if (!ReadBytes(fd, length, body, stop)) return;
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        std::lock_guard lock(mu_);
        paths_.push_back(path);
        bodies_.push_back(body);
      }
      WriteBytes(fd, respond_(path, body));
    };
  }

  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  Respond respond_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<std::string> bodies_;
};

// One IPP attribute: tag, then name and value each after its 16-bit length.
inline std::string IPPAttr(uint8_t tag, std::string_view name, std::string_view value) {
  std::string b(1, static_cast<char>(tag));
  for (std::string_view part : {name, value}) {
    b += static_cast<char>(part.size() >> 8);
    b += static_cast<char>(part.size() & 0xFF);
    b += part;
  }
  return b;
}

// A successful IPP answer listing formats as document-format-supported.
inline std::string IPPFormatsBody(const std::vector<std::string>& formats, uint16_t status = 0) {
  std::string b = {0x01, 0x01, static_cast<char>(status >> 8), static_cast<char>(status & 0xFF), 0, 0, 0, 1, 0x01};
  b += IPPAttr(0x47, "attributes-charset", "utf-8");
  b += '\x04';  // printer attributes
  for (size_t i = 0; i < formats.size(); ++i) {
    b += IPPAttr(0x49, i == 0 ? "document-format-supported" : "", formats[i]);
  }
  return b + '\x03';
}

inline std::string HTTPAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace cv::discovery
