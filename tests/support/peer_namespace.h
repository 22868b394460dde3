#pragma once
// Another device of the shop's network, for tests of what the till lets it
// reach: a network namespace joined to this one by a veth pair, with
// addresses of its own in a private range (this side .1, the namespace's .2
// of a /30 under 10.237.0.0/16, chosen by the process id). Nothing is
// reachable beyond the machine. Requests are sent from inside the namespace
// on a thread of their own. Everything made is removed when the object goes,
// also when a step of the set-up failed. Needs root and iproute2; Skip() says
// why when it cannot be made.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/eventually.h"

namespace cv::testsupport {

// Runs a shell command; its exit status and output.
inline std::pair<int, std::string> ShellCommand(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "cannot run " + cmd};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Sends a raw request to ip:port and reads the whole answer (the request
// should ask for "Connection: close"); "" when no connection or answer came.
inline std::string RawExchange(const std::string& ip, int port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  // What arrived is what the reads after it check.
  (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  // A bound against a hang, never a condition of a test.
  auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return resp;
}

// "<status line>|<body>" of a raw answer; "" when it is not one.
inline std::string StatusAndBody(const std::string& resp) {
  size_t line_end = resp.find("\r\n");
  size_t body = resp.find("\r\n\r\n");
  if (line_end == std::string::npos || body == std::string::npos) return "";
  return resp.substr(0, line_end) + "|" + resp.substr(body + 4);
}

inline std::string GetRequest(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

class PeerNamespace {
 public:
  PeerNamespace() {
    if (geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (ShellCommand("ip -V").first != 0) {
      why_ = "iproute2 (ip) is not installed: run scripts/setup";
      return;
    }
    SweepLeftovers();
    int id = static_cast<int>(getpid());
    ns_ = NamespaceOf(id);
    host_if_ = HostLinkOf(id);
    peer_if_ = "cvp" + std::to_string(id % 10000000) + "p";
    // A /30 that no interface of this machine is in yet (another test
    // program may hold one at the same time).
    for (int n = 0; n < 64 && subnet_.empty(); ++n) {
      int slot = (id + n) % 16384;
      std::string net = "10.237." + std::to_string(slot / 64) + ".";
      int base = (slot % 64) * 4;
      std::string subnet = net + std::to_string(base) + "/30";
      if (!ShellCommand("ip -4 -o addr show to " + subnet).second.empty()) continue;
      host_ip_ = net + std::to_string(base + 1);
      peer_ip_ = net + std::to_string(base + 2);
      subnet_ = subnet;
    }
    if (subnet_.empty()) {
      why_ = "no free /30 under 10.237.0.0/16";
      return;
    }
    const std::string steps[] = {
        "ip netns add " + ns_,
        "ip link add " + host_if_ + " type veth peer name " + peer_if_,
        "ip link set " + peer_if_ + " netns " + ns_,
        "ip addr add " + host_ip_ + "/30 dev " + host_if_,
        "ip link set " + host_if_ + " up",
        "ip netns exec " + ns_ + " ip addr add " + peer_ip_ + "/30 dev " + peer_if_,
        "ip netns exec " + ns_ + " ip link set " + peer_if_ + " up",
        "ip netns exec " + ns_ + " ip link set lo up",
    };
    for (const std::string& step : steps) {
      made_ = true;
      auto [rc, out] = ShellCommand(step);
      if (rc != 0) {
        why_ = "cannot make a network namespace with a veth pair (" + step + ": " + out + ")";
        Remove();
        return;
      }
    }
    ready_ = true;
  }
  ~PeerNamespace() { Remove(); }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ready() const { return ready_; }
  // Why it could not be made.
  const std::string& why() const { return why_; }
  // This side's veth address, where the server under test listens.
  const std::string& host_ip() const { return host_ip_; }
  // The device's address.
  const std::string& peer_ip() const { return peer_ip_; }
  const std::string& subnet() const { return subnet_; }

  // A raw request sent from the device to this side's address; the raw answer.
  std::string Send(int port, const std::string& request) const {
    std::string out;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      out = RawExchange(host_ip_, port, request);
    });
    t.join();
    return out;
  }
  // GET of path from the device with the given Host: "<status line>|<body>".
  std::string Get(int port, const std::string& path, const std::string& host) const {
    return StatusAndBody(Send(port, GetRequest(path, host)));
  }

 private:
  static std::string NamespaceOf(int pid) { return "cvpeer-" + std::to_string(pid); }
  static std::string HostLinkOf(int pid) { return "cvp" + std::to_string(pid % 10000000) + "h"; }

  // What a test program that was killed before its clean-up left behind.
  static void SweepLeftovers() {
    auto [rc, list] = ShellCommand("ip netns list");
    if (rc != 0) return;
    for (size_t at = list.find("cvpeer-"); at != std::string::npos; at = list.find("cvpeer-", at + 1)) {
      int pid = std::atoi(list.c_str() + at + 7);
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      // Clearing what may be gone already: a failure leaves nothing to do.
      (void)ShellCommand("ip netns del " + NamespaceOf(pid) + " 2>/dev/null");
      (void)ShellCommand("ip link del " + HostLinkOf(pid) + " 2>/dev/null");
    }
  }

  void Remove() {
    if (!made_) return;
    // Deleting the namespace takes the peer end, and with it the pair.
    (void)ShellCommand("ip netns del " + ns_ + " 2>/dev/null");
    // Clearing what may be gone already: a failure leaves nothing to do.
    (void)ShellCommand("ip link del " + host_if_ + " 2>/dev/null");
    made_ = false;
  }

  std::string ns_, host_if_, peer_if_, host_ip_, peer_ip_, subnet_, why_;
  bool made_ = false;
  bool ready_ = false;
};

}  // namespace cv::testsupport
