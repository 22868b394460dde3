#include "tests/soak/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace cv::soak {

namespace {

using Clock = std::chrono::steady_clock;

void resetClose(int fd) {
  if (fd < 0) return;
  linger l{1, 0};  // an RST, as a refusing or cut link shows it
  // Best effort: without it the cut shows as an orderly close instead of a reset.
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Counts the TLS records of application data a client sent. Under TLS 1.3
// the client's Finished is the first; from the second on it is the request.
struct RecordCounter {
  unsigned char head[5];
  size_t have = 0, body_left = 0;
  int app_records = 0;
  void Feed(const char* p, size_t n) {
    while (n > 0) {
      if (body_left > 0) {
        size_t k = std::min(body_left, n);
        body_left -= k, p += k, n -= k;
        continue;
      }
      head[have++] = static_cast<unsigned char>(*p++);
      --n;
      if (have == 5) {
        if (head[0] == 23) ++app_records;
        body_left = (size_t{head[3]} << 8) | head[4];
        have = 0;
      }
    }
  }
};

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kPass: return "pass";
    case Fault::kRefuse: return "refuse";
    case Fault::kBlackHole: return "black-hole";
    case Fault::kDelay: return "delay";
    case Fault::kDropReply: return "drop-reply";
    case Fault::kCut: return "cut";
  }
  return "?";
}

FaultProxy::FaultProxy(int target_port, const std::string& netns, const std::string& ip) : target_port_(target_port) {
  // A socket stays in the network namespace it was made in, so only the
  // making happens on a thread that entered the namespace.
  auto make = [&] {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Best effort: without it a port just let go may refuse the bind, which says so.
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
  };
  bool made = false;
  if (netns.empty()) {
    made = make();
  } else {
    std::thread([&] {
      int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      made = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0 && make();
      if (fd >= 0) ::close(fd);
    }).join();
  }
  if (!made) throw std::runtime_error("fault proxy: cannot listen on " + ip + (netns.empty() ? "" : " in " + netns));
  acceptor_ = std::thread([this] { Accept(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c.thread.join();
}

void FaultProxy::Set(Fault f, int arg) {
  arg_ = arg;
  mode_ = f;
  ++generation_;
  // The connections of the old mode end within one poll: a request sent
  // after the change cannot ride one of them under the old mode.
  std::vector<std::shared_ptr<std::atomic<bool>>> held;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) held.push_back(c.done);
  }
  const auto limit = Clock::now() + std::chrono::seconds(30);  // only stops a hang
  for (auto& done : held) {
    while (!done->load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FaultProxy::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The connection takes the mode it came in under, read before it is
    // counted: a test that changes the mode once it sees the count must find
    // the connection under the old one, and ended by the change.
    const unsigned g = generation_.load();
    const Fault f = mode_.load();
    const int arg = arg_.load();
    ++accepted_;
    std::lock_guard lock(mu_);
    conns_.remove_if([](Conn& k) {
      if (!k.done->load()) return false;
      k.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({std::thread([this, c, done, f, arg, g] {
                        Serve(c, f, arg, g);
                        *done = true;
                      }),
                      done});
  }
}

void FaultProxy::Serve(int c, Fault f, int arg, unsigned generation) {
  if (f == Fault::kRefuse) return resetClose(c);
  int u = -1;
  if (f != Fault::kBlackHole) {
    u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      return resetClose(c);
    }
  }
  RecordCounter up;
  long forwarded = 0;
  bool withholding = false;
  Clock::time_point last_withheld;
  char buf[16384];
  // Moves one chunk; false ends the connection.
  auto pass = [&](int from, int to, bool upstream) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (f == Fault::kBlackHole) return true;
    if (f == Fault::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(arg));
    if (f == Fault::kCut && forwarded + n > arg) {
      // What arrived is what the reads after it check.
      (void)writeAll(to, buf, static_cast<size_t>(arg - forwarded));
      resetClose(c), resetClose(u);
      c = u = -1;
      return false;
    }
    if (f == Fault::kDropReply) {
      if (upstream) {
        up.Feed(buf, static_cast<size_t>(n));
      } else if (up.app_records >= 2) {
        withholding = true;
        last_withheld = Clock::now();
        return true;
      }
    }
    forwarded += n;
    return writeAll(to, buf, static_cast<size_t>(n));
  };
  while (!stop_ && generation_ == generation) {
    pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    int ready = ::poll(p, u < 0 ? 1 : 2, 100);
    if (ready < 0) break;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(c, u, true)) break;
    if (u >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(u, c, false)) break;
    // The answer began and then went quiet: it is whole, and lost.
    if (withholding && Clock::now() - last_withheld > std::chrono::milliseconds(500)) break;
  }
  if (c >= 0) ::close(c);
  if (u >= 0) ::close(u);
}

}  // namespace cv::soak
