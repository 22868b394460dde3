// The guard as another device of the shop's network meets it: the test makes
// a network namespace joined to this one by a veth pair with addresses of its
// own in a private range, serves the guarded server on this side's veth
// address, and sends real requests from inside the namespace. Everything made
// is removed again, also when a check fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <thread>

#include "internal/languard/languard.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace cv::languard {
namespace {

using namespace std::chrono_literals;

// Runs a command; its exit status and output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "cannot run " + cmd};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A namespace "cvlg-<pid>" with a veth pair: this side 10.<a>.<b>.1/30, the
// namespace's side 10.<a>.<b>.2/30.
class PeerNamespace {
 public:
  PeerNamespace() {
    int id = static_cast<int>(getpid());
    ns_ = "cvlg-" + std::to_string(id);
    host_if_ = "cvlg" + std::to_string(id % 1000000) + "h";
    peer_if_ = "cvlg" + std::to_string(id % 1000000) + "p";
    std::string net = "10.237." + std::to_string((id / 64) % 256) + ".";
    int base = (id % 64) * 4;
    host_ip_ = net + std::to_string(base + 1);
    peer_ip_ = net + std::to_string(base + 2);
    subnet_ = net + std::to_string(base) + "/30";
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
      auto [rc, out] = Shell(step);
      if (rc != 0) {
        why_ = step + ": " + out;
        Remove();
        return;
      }
      made_ = true;
    }
    ready_ = true;
  }
  ~PeerNamespace() { Remove(); }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& peer_ip() const { return peer_ip_; }
  const std::string& subnet() const { return subnet_; }

  // Sends a request from inside the namespace (on a thread of its own that
  // joins it) and gives the status line and body; "" when no answer came.
  std::string Get(int port, const std::string& path, const std::string& host) const {
    std::string out;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        out = "setns failed";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      out = Exchange(host_ip_, port, path, host);
    });
    t.join();
    return out;
  }

  // The same request from this side, to this side's own veth address.
  std::string GetFromHost(int port, const std::string& path) const {
    return Exchange(host_ip_, port, path, host_ip_ + ":" + std::to_string(port));
  }

 private:
  static std::string Exchange(const std::string& ip, int port, const std::string& path, const std::string& host) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return "";
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    // A bound against a hang, never a condition of the test.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    size_t line_end = resp.find("\r\n");
    size_t body = resp.find("\r\n\r\n");
    if (line_end == std::string::npos || body == std::string::npos) return "";
    return resp.substr(0, line_end) + "|" + resp.substr(body + 4);
  }

  void Remove() {
    if (!made_) return;
    // Deleting the namespace takes the peer end, and with it the pair.
    (void)Shell("ip netns del " + ns_);
    (void)Shell("ip link del " + host_if_);
    made_ = false;
  }

  std::string ns_, host_if_, peer_if_, host_ip_, peer_ip_, subnet_, why_;
  bool made_ = false;
  bool ready_ = false;
};

// A guarded server on addr until destroyed.
class GuardedServer {
 public:
  GuardedServer(const std::string& ip, Networks nets)
      : server_(New(std::move(nets))([](http::ResponseWriter& w, http::Request&) { (void)w.Write("reached"); })) {
    auto l = http::Listener::Listen(ip + ":0");
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    port_ = l->port();
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~GuardedServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
    if (serving_.joinable()) serving_.join();
  }
  int port() const { return port_; }

 private:
  http::Server server_;
  std::thread serving_;
  int port_ = 0;
};

class LANPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root: the LAN guard is not tested from a peer";
    if (Shell("ip -V").first != 0) GTEST_SKIP() << "iproute2 (ip) is not installed: run scripts/setup";
    ns_ = std::make_unique<PeerNamespace>();
    if (!ns_->ready()) {
      GTEST_SKIP() << "cannot make a network namespace with a veth pair (" << ns_->why()
                   << "): the LAN guard is not tested from a peer";
    }
  }
  void TearDown() override { ns_.reset(); }

  std::unique_ptr<PeerNamespace> ns_;
};

TEST_F(LANPeer, OtherDevicesReachOnlyTheirPaths) {
  GuardedServer srv(ns_->host_ip(), {});
  const std::string host = ns_->host_ip() + ":" + std::to_string(srv.port());
  const std::pair<const char*, const char*> cases[] = {
      {"/", "HTTP/1.1 403 Forbidden|Forbidden\n"},
      {"/login", "HTTP/1.1 403 Forbidden|Forbidden\n"},
      {"/api/sales", "HTTP/1.1 403 Forbidden|Forbidden\n"},
      {"/healthz", "HTTP/1.1 200 OK|reached"},
      {"/public/app.css", "HTTP/1.1 200 OK|reached"},
      {"/api/sync/ping", "HTTP/1.1 200 OK|reached"},
      {"/o/3f2a9c", "HTTP/1.1 200 OK|reached"},
      {"/self-order", "HTTP/1.1 200 OK|reached"},
      {"/self-order/menu", "HTTP/1.1 200 OK|reached"},
      {"/self-order/", "HTTP/1.1 403 Forbidden|Forbidden\n"},
      {"/o/", "HTTP/1.1 403 Forbidden|Forbidden\n"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ns_->Get(srv.port(), path, host), want) << path;
  // A double slash never reaches the guard's path rule: the server refuses the spelling.
  EXPECT_TRUE(ns_->Get(srv.port(), "/public//app.css", host).starts_with("HTTP/1.1 400")) << "not canonical";

  // The till's mDNS name is served; a foreign name is not, even on a LAN path.
  EXPECT_EQ(ns_->Get(srv.port(), "/healthz", "till-1.local"), "HTTP/1.1 200 OK|reached");
  EXPECT_EQ(ns_->Get(srv.port(), "/healthz", "evil.example"),
            "HTTP/1.1 421 Misdirected Request|Misdirected Request\n");

  // A browser on the till that opens its own LAN address is local.
  EXPECT_EQ(ns_->GetFromHost(srv.port(), "/login"), "HTTP/1.1 200 OK|reached");
}

TEST_F(LANPeer, AnAllowedNetworkReachesEveryPath) {
  for (const auto& [value, reaches_all] :
       {std::pair{ns_->subnet(), true}, {ns_->peer_ip(), true}, {"192.168.2.0/24", false}}) {
    SCOPED_TRACE(value);
    GuardedServer srv(ns_->host_ip(), NetworksFromConfig(value));
    const std::string host = ns_->host_ip() + ":" + std::to_string(srv.port());
    EXPECT_EQ(ns_->Get(srv.port(), "/login", host),
              reaches_all ? "HTTP/1.1 200 OK|reached" : "HTTP/1.1 403 Forbidden|Forbidden\n");
    EXPECT_EQ(ns_->Get(srv.port(), "/healthz", host), "HTTP/1.1 200 OK|reached");
  }
}

}  // namespace
}  // namespace cv::languard
