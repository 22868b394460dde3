#include <gtest/gtest.h>

#include <thread>

#include "internal/lantls/cert.h"
#include "internal/lantls/peer_transport.h"
#include "internal/lantls/pinned_client.h"
#include "internal/lantls/sniff_listener.h"
#include "internal/tilllink/client.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/ws.h"
#include "platform/http/http.h"
#include "tests/support/files.h"

namespace cv::tilllink {
namespace {

using namespace std::chrono_literals;

// A main till on a loopback port: its own LAN identity behind the one-port
// listener, the hub on "/api/sync/link" for the bearer "good".
class MainTill {
 public:
  MainTill()
      : hub_({.config = {.PingInterval = 200ms, .PeerTimeout = 2s}}),
        server_([this](http::ResponseWriter& w, http::Request& r) {
          if (r.path() == "/api/sync/link") {
            if (r.header().Get("Authorization") != "Bearer good") {
              w.header().Set("Content-Type", "application/json");
              w.WriteHeader(401);
              (void)w.Write(R"({"error":{"code":"unauthorized"}})");
              return;
            }
            hub_.Serve(w, r, "till-1");
            return;
          }
          (void)w.Write("main");
        }) {
    auto cert = lantls::LoadOrCreate(dir_.path() + "/tls");
    EXPECT_TRUE(cert);
    cert_ = *cert;
    auto l = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    port_ = l->port();
    listener_ = lantls::Listen(std::move(*l), *cert_);
    accepting_ = std::thread([this] {
      for (;;) {
        auto t = listener_->Accept();
        if (!t) return;
        server_.ServeConn(std::move(*t));
      }
    });
  }
  ~MainTill() {
    hub_.Close();
    (void)listener_->Close();
    accepting_.join();
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  const std::string& pin() const { return cert_->Pin(); }
  Hub& hub() { return hub_; }

 private:
  testsupport::TempDir dir_{"main-till"};
  std::shared_ptr<const lantls::Cert> cert_;
  Hub hub_;
  http::Server server_;
  std::unique_ptr<lantls::SniffListener> listener_;
  std::thread accepting_;
  int port_ = 0;
};

const std::string kWrongPin(64, 'a');

template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

TEST(PinnedTLS, OnlyTheMainTillsKeyIsAccepted) {
  MainTill main;
  struct Case {
    std::string name;
    std::string pin;
    bool ok;
  } cases[] = {{"stored pin", main.pin(), true}, {"first contact", "", true}, {"another key", kWrongPin, false}};
  for (const auto& c : cases) {
    lantls::PinnedClient client(0s, c.pin);
    netaccess::Request req{.url = main.base() + "/who"};
    bool plain_retry = true;
    auto a = client.Exchange(Context::Background(), req, false, &plain_retry);
    EXPECT_EQ(bool(a), c.ok) << c.name;
    if (a) {
      EXPECT_EQ(a->resp.body, "main") << c.name;
      EXPECT_EQ(client.Pin(), main.pin()) << c.name;
    } else {
      EXPECT_TRUE(Is(a.error(), lantls::ErrPinMismatch)) << c.name << ": " << a.error().message();
      EXPECT_FALSE(plain_retry) << c.name;
    }
  }
  // The peer transport: a plain address of the main till goes out pinned.
  for (const auto& c : cases) {
    if (c.pin.empty()) continue;
    auto restore = lantls::SetPeerSource([&](const Context&) -> Result<lantls::PeerTarget> {
      return lantls::PeerTarget{main.base(), c.pin, ""};
    });
    netaccess::Request req{.url = main.base() + "/who"};
    auto resp = lantls::NewPeerClient(5s).Do(Context::Background(), req);
    EXPECT_EQ(bool(resp), c.ok) << c.name;
    if (!resp) {
      EXPECT_TRUE(Is(resp.error(), lantls::ErrPinMismatch)) << resp.error().message();
    }
    restore();
  }
  EXPECT_EQ(lantls::HTTPSBase("http://10.0.0.5:8080/"), "https://10.0.0.5:8080");
  EXPECT_FALSE(lantls::HTTPSBase("https://10.0.0.5:8080"));
}

TEST(TillLink, LinkUpRequestRefusalAndRevocation) {
  MainTill main;
  std::string pin = main.pin();
  auto restore = lantls::SetPeerSource([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{main.base(), pin, ""};
  });
  std::mutex mu;
  std::string seen_pin, bearer = "good";
  std::atomic<int> revoked{0};
  Client client({.config = {.PingInterval = 200ms, .PeerTimeout = 2s},
                 .BackoffMin = 50ms,
                 .BackoffMax = 200ms,
                 .RecheckEvery = 200ms,
                 .TargetOf = [&](const Context&) -> std::optional<Target> {
                   std::lock_guard lock(mu);
                   return Target{main.base(), bearer};
                 },
                 .Probe = [](const Context&, const Target&) -> Result<int> { return 1; },
                 .HelloOf = [](const Context&) { return Hello{.till_id = "till-1"}; },
                 .OnHello = [&](const Context&, const Hello&, std::string_view p) {
                   std::lock_guard lock(mu);
                   seen_pin = std::string(p);
                 },
                 .OnRevoked = [&](const Context&) { ++revoked; }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { client.Run(ctx); });

  ASSERT_TRUE(Eventually([&] { return client.Linked(); }));
  EXPECT_EQ(client.Status().Mode, LinkUp);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_pin, pin);
  }
  ASSERT_TRUE(Eventually([&] { return main.hub().PeerOf("till-1") && main.hub().PeerOf("till-1")->hello(); }));
  EXPECT_EQ(main.hub().PeerOf("till-1")->hello()->role, "replica");
  // A request round trip: the replica has no handlers and says so.
  auto answer = main.hub().PeerOf("till-1")->Request(Context::Background(), "who", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "fleetlink: peer replied unknown_type (retryable=false)");

  // Revocation: 4003, then the client leaves the main till alone.
  main.hub().Disconnect("till-1");
  ASSERT_TRUE(Eventually([&] { return client.Status().Mode == LinkRevoked; }));
  EXPECT_EQ(revoked.load(), 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(main.hub().Len(), 0);
  cancel();
  runner.join();
  restore();
}

TEST(TillLink, DialRefusalsAndAWrongPin) {
  MainTill main;
  std::string pin = main.pin();
  auto restore = lantls::SetPeerSource([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{main.base(), pin, ""};
  });
  std::string url = *linkURL(main.base());
  EXPECT_EQ(url, main.base().replace(0, 4, "ws") + "/api/sync/link");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto refused = dial(ctx, url, "bad", 1 << 18);
  ASSERT_FALSE(refused);
  const DialError* de = As<DialError>(refused.error());
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Status, 401);
  EXPECT_EQ(de->Code, "unauthorized");
  EXPECT_EQ(refused.error().message(), "fleetlink: link refused: HTTP 401");

  pin = kWrongPin;  // refused before any frame
  auto mismatch = dial(ctx, url, "good", 1 << 18);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), lantls::ErrPinMismatch)) << mismatch.error().message();
  EXPECT_EQ(main.hub().Len(), 0);
  cancel();
  restore();

  EXPECT_EQ(retryAfterOf("30"), 30s);
  EXPECT_EQ(retryAfterOf("7200"), 3600s);
  for (const char* bad : {"soon", "-5", "0", ""}) EXPECT_EQ(retryAfterOf(bad), 0s) << bad;
  EXPECT_EQ(refusalCode(R"({"error":{"code":"busy"}})"), "busy");
  EXPECT_EQ(refusalCode(R"({"error":{"code":")" + std::string(5000, 'x') + "\"}}"), "");
}

}  // namespace
}  // namespace cv::tilllink
