// The guard as another device of the shop's network meets it: a network
// namespace the test makes itself, joined by a veth pair, sends real requests
// to the guarded server on this side's veth address.
#include <gtest/gtest.h>

#include <thread>

#include "internal/languard/languard.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "tests/support/peer_namespace.h"

namespace cv::languard {
namespace {

using namespace std::chrono_literals;
using testsupport::PeerNamespace;

// A guarded server on ip until destroyed.
class GuardedServer {
 public:
  GuardedServer(const std::string& ip, Networks nets)
      // A failed write shows in what the test's client reads.
      : server_(New(std::move(nets))([](http::ResponseWriter& w, http::Request&) { (void)w.Write("reached"); })) {
    auto l = http::Listener::Listen(ip + ":0");
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    port_ = l->port();
    // Serving ends at the test's shutdown; how it ended is not under test.
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~GuardedServer() {
    // The test's own server goes with it; how it stopped is not under test.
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
    if (!peer_.ready()) GTEST_SKIP() << peer_.why() << ": the LAN guard is not tested from another device";
  }
  PeerNamespace peer_;
};

TEST_F(LANPeer, OtherDevicesReachOnlyTheirPaths) {
  GuardedServer srv(peer_.host_ip(), {});
  const std::string host = peer_.host_ip() + ":" + std::to_string(srv.port());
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
  for (const auto& [path, want] : cases) EXPECT_EQ(peer_.Get(srv.port(), path, host), want) << path;
  // A double slash never reaches the guard's path rule: the server refuses the spelling.
  EXPECT_TRUE(peer_.Get(srv.port(), "/public//app.css", host).starts_with("HTTP/1.1 400")) << "not canonical";

  // The till's mDNS name is served; a foreign name is not, even on a LAN path.
  EXPECT_EQ(peer_.Get(srv.port(), "/healthz", "till-1.local"), "HTTP/1.1 200 OK|reached");
  EXPECT_EQ(peer_.Get(srv.port(), "/healthz", "evil.example"),
            "HTTP/1.1 421 Misdirected Request|Misdirected Request\n");

  // A browser on the till that opens its own LAN address is local.
  EXPECT_EQ(testsupport::StatusAndBody(
                testsupport::RawExchange(peer_.host_ip(), srv.port(), testsupport::GetRequest("/login", host))),
            "HTTP/1.1 200 OK|reached");
}

TEST_F(LANPeer, AnAllowedNetworkReachesEveryPath) {
  for (const auto& [value, reaches_all] :
       {std::pair{peer_.subnet(), true}, {peer_.peer_ip(), true}, {"192.168.2.0/24", false}}) {
    SCOPED_TRACE(value);
    GuardedServer srv(peer_.host_ip(), NetworksFromConfig(value));
    const std::string host = peer_.host_ip() + ":" + std::to_string(srv.port());
    EXPECT_EQ(peer_.Get(srv.port(), "/login", host),
              reaches_all ? "HTTP/1.1 200 OK|reached" : "HTTP/1.1 403 Forbidden|Forbidden\n");
    EXPECT_EQ(peer_.Get(srv.port(), "/healthz", host), "HTTP/1.1 200 OK|reached");
  }
}

}  // namespace
}  // namespace cv::languard
