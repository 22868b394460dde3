#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "internal/lantls/cert.h"
#include "internal/lantls/fake_main_till_peer_test.h"
#include "internal/lantls/peer_transport.h"
#include "internal/lantls/pinned_client.h"
#include "internal/lantls/sniff_listener.h"
#include "internal/tilllink/client.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/session.h"
#include "internal/tilllink/ws.h"
#include "platform/http/http.h"
#include "internal/clock/clock.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::tilllink {
namespace {

using testsupport::Eventually;
using testsupport::kHangLimit;

using namespace std::chrono_literals;

// A main till on a loopback port: its own LAN identity behind the one-port
// listener, the hub on "/api/sync/link" for the bearer "good".
class MainTill {
 public:
  explicit MainTill(std::string dir = "", int port = 0, Config cfg = {.PingInterval = 200ms, .PeerTimeout = kHangLimit})
      : hub_({.config = cfg}),
        server_([this](http::ResponseWriter& w, http::Request& r) {
          std::string auth(r.header().Get("Authorization"));
          if (r.path() == "/api/sync/link") {
            if (!auth.starts_with("Bearer good")) {
              w.header().Set("Content-Type", "application/json");
              w.WriteHeader(401);
              // A failed write shows in what the test's client reads.
              (void)w.Write(R"({"error":{"code":"unauthorized"}})");
              return;
            }
            hub_.Serve(w, r, auth == "Bearer good" ? "till-1" : auth.substr(11));
            return;
          }
          if (r.path() == "/moved") {
            w.header().Set("Location", "/who");
            w.WriteHeader(302);
            return;
          }
          if (r.path() == "/needs-prev") {
            if (auth != "Bearer prev") {
              w.WriteHeader(401);
              // A failed write shows in what the test's client reads.
              (void)w.Write("refused");
              return;
            }
          }
          if (r.path() == "/echo") {  // the request's body, as it arrived
            auto body = http::ReadAll(r.body(), 1 << 20);
            // A failed write shows in what the test's client reads.
            (void)w.Write(body ? *body : std::string("unreadable"));
            return;
          }
          if (r.path() == "/conn") {  // which connection carried the request
            // A failed write shows in what the test's client reads.
            (void)w.Write(r.remote_addr());
            return;
          }
          if (r.path() == "/closing") w.header().Set("Connection", "close");
          if (r.path() == "/rotate-hint" || r.path() == "/api/sync/bearer/rotate") {
            w.header().Set("X-CV-Sync-Bearer-Rotate", "1");
          }
          // A failed write shows in what the test's client reads.
          (void)w.Write("main");
        }) {
    if (dir.empty()) dir = own_dir_.path();
    auto cert = lantls::LoadOrCreate(dir + "/tls");
    EXPECT_TRUE(cert);
    cert_ = *cert;
    auto l = http::Listener::Listen(fmt::format("127.0.0.1:{}", port));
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
    // The test's own server goes with it; how it stopped is not under test.
    (void)listener_->Close();
    accepting_.join();
    // The test's own server goes with it; how it stopped is not under test.
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  const std::string& pin() const { return cert_->Pin(); }
  Hub& hub() { return hub_; }
  int port() const { return port_; }

 private:
  testsupport::TempDir own_dir_{"main-till"};
  std::shared_ptr<const lantls::Cert> cert_;
  Hub hub_;
  http::Server server_;
  std::unique_ptr<lantls::SniffListener> listener_;
  std::thread accepting_;
  int port_ = 0;
};

const std::string kWrongPin(64, 'a');

// A till that serves plain HTTP only, as one without LAN TLS does.
class PlainTill {
 public:
  // A failed write shows in what the test's client reads.
  PlainTill() : server_([](http::ResponseWriter& w, http::Request&) { (void)w.Write("plain"); }) {
    auto l = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    port_ = l->port();
    // Serving ends at the test's shutdown; how it ended is not under test.
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~PlainTill() {
    // The test's own server goes with it; how it stopped is not under test.
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
    serving_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  http::Server server_;
  std::thread serving_;
  int port_ = 0;
};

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
    auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
      return lantls::PeerTarget{main.base(), c.pin, ""};
    });
    netaccess::Request req{.url = main.base() + "/who"};
    auto resp = lantls::NewPeerClient(kHangLimit).Do(Context::Background(), req);
    EXPECT_EQ(bool(resp), c.ok) << c.name;
    if (!resp) {
      EXPECT_TRUE(Is(resp.error(), lantls::ErrPinMismatch)) << resp.error().message();
    }
    restore();
  }
  // A body goes whole, over a fresh connection and over a kept one alike.
  lantls::PinnedClient poster(0s, main.pin());
  netaccess::Request post{.method = "POST", .url = main.base() + "/echo", .body = netaccess::StringBody(R"({"a":1})"),
                          .content_length = 7};
  auto echoed = poster.Exchange(Context::Background(), post);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->resp.body, R"({"a":1})");
  auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{main.base(), main.pin(), ""};
  });
  for (int i = 0; i < 2; ++i) {
    netaccess::Request again{.method = "PUT", .url = main.base() + "/echo", .body = netaccess::StringBody("put " + std::to_string(i)),
                             .content_length = 5};
    auto resp = lantls::NewPeerClient(kHangLimit).Do(Context::Background(), again);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "put " + std::to_string(i));
  }
  restore();
  EXPECT_EQ(lantls::HTTPSBase("http://10.0.0.5:8080/"), "https://10.0.0.5:8080");
  EXPECT_FALSE(lantls::HTTPSBase("https://10.0.0.5:8080"));
}

TEST(TillLink, LinkUpRequestRefusalAndRevocation) {
  MainTill main;
  std::string pin = main.pin();
  auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{main.base(), pin, ""};
  });
  std::mutex mu;
  std::string seen_pin, bearer = "good";
  std::atomic<int> revoked{0}, rounds{0}, probes{0};
  Client client({.config = {.PingInterval = 200ms, .PeerTimeout = kHangLimit},
                 .BackoffMin = 50ms,
                 .BackoffMax = 200ms,
                 .RecheckEvery = 200ms,
                 // Asked at the top of every round of the client's loop.
                 .TargetOf = [&](const Context&) -> std::optional<Target> {
                   ++rounds;
                   std::lock_guard lock(mu);
                   return Target{main.base(), bearer};
                 },
                 // Asked first by every attempt to link.
                 .Probe = [&](const Context&, const Target&) -> Result<int> {
                   ++probes;
                   return 1;
                 },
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

  // Revocation: 4003, then the client leaves the main till alone: two more
  // rounds of its loop, and not one of them tried to link.
  main.hub().Disconnect("till-1");
  ASSERT_TRUE(Eventually([&] { return client.Status().Mode == LinkRevoked; }));
  EXPECT_EQ(revoked.load(), 1);
  const int probes_revoked = probes.load(), rounds_revoked = rounds.load();
  ASSERT_TRUE(Eventually([&] { return rounds.load() >= rounds_revoked + 2; }));
  EXPECT_EQ(probes.load(), probes_revoked) << "no attempt to link after the revocation";
  EXPECT_EQ(main.hub().Len(), 0);
  cancel();
  runner.join();
  restore();
}

TEST(TillLink, DialRefusalsAndAWrongPin) {
  MainTill main;
  std::string pin = main.pin();
  auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{main.base(), pin, ""};
  });
  std::string url = *linkURL(main.base());
  EXPECT_EQ(url, main.base().replace(0, 4, "ws") + "/api/sync/link");

  auto [ctx, cancel] = WithTimeout(Context::Background(), kHangLimit);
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

// A main till that refuses the link with 503 and "Retry-After: 90": the
// client waits the 90 s though its own back-off is shorter, until told to
// dial again.
TEST(TillLink, RetryAfterOutlastsTheBackoff) {
  std::atomic<int> dials{0};
  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path() != "/api/sync/link") return http::PlainError(w, "not found", 404);
    ++dials;
    w.header().Set("Retry-After", "90");
    http::PlainError(w, "too many till links", 503);
  });
  auto l = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string base = fmt::format("http://127.0.0.1:{}", l->port());
  // Serving ends at the test's shutdown; how it ended is not under test.
  std::thread serving([&, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });
  Client client({.BackoffMin = 10ms,
                 .BackoffMax = 50ms,
                 .RecheckEvery = 10ms,
                 .TargetOf = [&](const Context&) -> std::optional<Target> { return Target{base, "b"}; },
                 .Probe = [](const Context&, const Target&) -> Result<int> { return 1; }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { client.Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return client.Status().NextDialAt != TimePoint{}; }));
  const ClientStatus waiting = client.Status();
  EXPECT_GE(waiting.NextDialAt - waiting.FailedAt, 89s);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(waiting.Mode, LinkConnecting);
  client.Redial();
  EXPECT_TRUE(Eventually([&] { return dials.load() == 2; }));
  cancel();
  runner.join();
  // The test's own server goes with it; how it stopped is not under test.
  (void)server.Shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
}

// A session with handlers of its own, against the hub's end of a link.
TEST(Session, HandlersNoticesAndTheEnds) {
  MainTill main;
  auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{main.base(), main.pin(), ""};
  });
  std::mutex mu;
  std::vector<std::string> hellos, notices;
  SessionHandlers h{.Hello = [](const Context&) { return std::optional<std::string>(R"({"role":"replica"})"); },
                    .OnHello = [&](std::string_view raw) {
                      std::lock_guard lock(mu);
                      hellos.emplace_back(raw);
                    },
                    .OneWay = {"sync"},
                    .OnMessage = [&](const Envelope& e) {
                      std::lock_guard lock(mu);
                      notices.push_back(e.type + " " + e.payload.value_or(""));
                    },
                    .Requests = {{"ask", [](const Context&, std::string_view who, const std::optional<std::string>&)
                                              -> Result<Reply> { return Reply{.Payload = "\"" + std::string(who) + "\""}; }}}};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHangLimit);
  auto s = DialSession(ctx, *linkURL(main.base()), "good", {.PingInterval = 200ms}, h);
  ASSERT_TRUE(s) << s.error().message();
  std::thread running([&] { (*s)->Run(); });
  ASSERT_TRUE(Eventually([&] { return main.hub().PeerOf("till-1") && main.hub().PeerOf("till-1")->hello(); }));
  auto reply = main.hub().PeerOf("till-1")->Request(Context::Background(), "ask", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(**reply, R"("cloud")");
  main.hub().Nudge({"admin"});
  main.hub().RelayCloudCheckin({"x"}, 1);  // not named one-way: dropped
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !notices.empty();
  }));
  main.hub().Close();  // a bye "shutdown", then the connection drops
  running.join();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_NE(hellos[0].find(R"("role":"main")"), std::string::npos);
    EXPECT_EQ(notices, std::vector<std::string>{R"(sync {"scopes":["admin"]})"});
  }
  SessionEnd end = (*s)->End();
  EXPECT_EQ(end.PeerBye, "shutdown");
  EXPECT_EQ(end.RemoteCode, 0);
  EXPECT_FALSE(end.TimedOut);
  cancel();
  restore();
}

// The peer transport's repairs against the main till: a redirect returned as
// it came, a 401 retried once with the previous bearer (which then becomes
// current again and starts a forced rotation), rotation hints at most once a
// minute, and a till that serves no TLS is an error once a pin is held.
TEST(PeerTransport, RedirectsRefusedBearersAndRotationHints) {
  MainTill main;
  std::atomic<int> rotations{0}, adopted{0};
  auto peer = std::make_shared<lantls::testing::FakeMainTillPeer>();
  peer->target = [&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{main.base(), main.pin(), main.pin()};  // a next pin equal to the pin is ignored
  };
  peer->rotate = [&](const Context&) { ++rotations; };
  peer->previous = [&](const Context&, std::string_view presented) {
    lantls::BearerOffer offer;
    if (presented != "current") return offer;
    return lantls::BearerOffer{.prev = "prev", .adopt = [&] { return ++adopted, true; }, .ok = true};
  };
  auto restore = lantls::UseMainTillPeer(peer);
  auto client = lantls::NewPeerClient(kHangLimit);
  auto get = [&](std::string path, std::string bearer) {
    netaccess::Request req{.url = main.base() + path, .headers = {{"Authorization", "Bearer " + bearer}}};
    return client.Do(Context::Background(), req);
  };
  auto moved = get("/moved", "current");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Get("Location"), "/who");

  clock::ScopedPin at(clock::Now());
  auto prev = get("/needs-prev", "current");
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->status, 200);
  lantls::waitBearerRotations();
  EXPECT_EQ(adopted.load(), 1);
  EXPECT_EQ(rotations.load(), 1);  // forced
  EXPECT_EQ(get("/needs-prev", "other")->status, 401);  // no previous bearer on offer

  // Hints: the first within a minute of the forced run waits; one after it starts a run.
  EXPECT_EQ(get("/rotate-hint", "current")->status, 200);
  lantls::waitBearerRotations();
  EXPECT_EQ(rotations.load(), 1);
  at.Advance(61s);
  // The rotation it starts is counted below; its answer is not.
  (void)get("/rotate-hint", "current");
  lantls::waitBearerRotations();
  EXPECT_EQ(rotations.load(), 2);
  at.Advance(61s);
  (void)get("/api/sync/bearer/rotate", "current");  // the rotation's own answer never triggers one
  lantls::waitBearerRotations();
  EXPECT_EQ(rotations.load(), 2);

  // A till that answers only plain HTTP on that port: an error with a pin held.
  PlainTill plain;
  auto restore_plain = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{plain.URL(), main.pin(), ""};
  });
  netaccess::Request req{.url = plain.URL() + "/who"};
  auto broken = client.Do(Context::Background(), req);
  EXPECT_FALSE(broken);
  restore_plain();
  // Without a pin, the pinned client may go plain only when told to, and says so.
  lantls::PinnedClient first(kHangLimit, "");
  bool plain_retry = false;
  netaccess::Request once{.url = plain.URL() + "/who"};
  EXPECT_FALSE(first.Exchange(Context::Background(), once, false, &plain_retry));
  EXPECT_TRUE(plain_retry);
  netaccess::Request allowed{.url = plain.URL() + "/who"};
  auto went = first.Exchange(Context::Background(), allowed, true);
  ASSERT_TRUE(went) << went.error().message();
  EXPECT_TRUE(went->went_plain);
  EXPECT_EQ(went->resp.body, "plain");
  restore();
}

// Requests to the main till share a kept connection while its pins stay the
// same; an answer that closes, a change of the pins, closing the idle
// connections and a restart of the main till each lead to a new one, and no
// request fails for it.
TEST(PeerTransport, KeptConnectionsToTheMainTill) {
  testsupport::TempDir data("main-data");
  auto main = std::make_unique<MainTill>(data.path());
  const int port = main->port();
  std::mutex mu;
  lantls::PeerTarget target{main->base(), main->pin(), ""};
  auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    std::lock_guard lock(mu);
    return target;
  });
  auto client = lantls::NewPeerClient(kHangLimit);
  auto send = [&](std::string method, std::string path) -> std::string {
    netaccess::Request req{.method = method, .url = main->base() + path};
    if (method == "POST") req.body = netaccess::StringBody("{}"), req.content_length = 2;
    auto resp = client.Do(Context::Background(), req);
    if (!resp) return "error: " + resp.error().message();
    return resp->status == 200 ? resp->body : "status " + std::to_string(resp->status);
  };
  auto conn = [&](std::string method = "GET") { return send(method, "/conn"); };

  const std::string first = conn();
  ASSERT_FALSE(first.starts_with("error") || first.starts_with("status")) << first;
  EXPECT_EQ(conn(), first) << "the next request rides the kept connection";
  EXPECT_EQ(conn("POST"), first);

  EXPECT_EQ(send("GET", "/closing"), "main");
  const std::string second = conn();
  EXPECT_NE(second, first) << "an answer that closes is not followed on its connection";

  {
    std::lock_guard lock(mu);
    target.NextPin = std::string(64, 'b');
  }
  const std::string third = conn();
  EXPECT_NE(third, second) << "a connection checked against other pins is not reused";
  EXPECT_EQ(conn(), third);

  lantls::PeerTransport()->CloseIdleConnections();
  const std::string fourth = conn();
  EXPECT_NE(fourth, third);

  // The main till restarts on the same port and key: the kept connection is
  // closed under the client, and both kinds of request go through.
  main.reset();
  main = std::make_unique<MainTill>(data.path(), port);
  const std::string after = conn("POST");
  EXPECT_FALSE(after.starts_with("error") || after.starts_with("status")) << after;
  EXPECT_NE(after, fourth);
  EXPECT_EQ(conn(), after);
  restore();
  lantls::PeerTransport()->CloseIdleConnections();
}

// The hub's side: admission beyond MaxConns, a newer link of the same till,
// and a main till that stops and comes back on the same port and key.
TEST(TillLink, FullHubReplacementAndRestart) {
  testsupport::TempDir data("main-data");
  auto main = std::make_unique<MainTill>(data.path(), 0, Config{.PingInterval = 200ms, .PeerTimeout = kHangLimit, .MaxConns = 1});
  const int port = main->port();
  const std::string base = main->base(), pin = main->pin();
  auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{base, pin, ""};
  });
  std::string url = *linkURL(base);
  // The client runs until the case ends it; the dials below are bounded only
  // against a hang.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [dial_ctx, dial_cancel] = WithTimeout(Context::Background(), kHangLimit);

  std::atomic<int> hellos{0};
  Client client({.config = {.PingInterval = 200ms, .PeerTimeout = kHangLimit},
                 .BackoffMin = 50ms,
                 .BackoffMax = 400ms,
                 .RecheckEvery = 5s,
                 .TargetOf = [&](const Context&) -> std::optional<Target> { return Target{base, "good"}; },
                 .Probe = [](const Context&, const Target&) -> Result<int> { return 1; },
                 .OnHello = [&](const Context&, const Hello&, std::string_view) { ++hellos; }});
  std::thread runner([&, ctx = ctx] { client.Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return client.Linked(); }));

  // Another till while the hub is full: 503 with Retry-After, before any upgrade.
  auto full = dial(dial_ctx, url, "good other-till", 1 << 18);
  ASSERT_FALSE(full);
  const DialError* de = As<DialError>(full.error());
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Status, 503);
  EXPECT_EQ(de->RetryAfter, 30s);
  EXPECT_EQ(main->hub().Len(), 1);

  // The same till linking again is admitted though the hub is full, and the
  // older link ends with 4001; the client comes back after its wait and in
  // turn replaces this link.
  auto again = dial(dial_ctx, url, "good", 1 << 18);
  ASSERT_TRUE(again) << again.error().message();
  int remote = 0;
  for (;;) {
    auto msg = (*again)->Read(dial_ctx);
    if (!msg) {
      remote = remoteCloseCode(msg.error());
      break;
    }
  }
  EXPECT_EQ(remote, close::kReplaced);
  ASSERT_TRUE(Eventually([&] { return client.Linked() && hellos.load() >= 2; }));

  // The main till stops (its links hear "bye") and comes back on the same port and key.
  main.reset();
  ASSERT_TRUE(Eventually([&] { return !client.Linked(); }));
  EXPECT_EQ(client.Status().LostAt, TimePoint{});  // a bye is no outage yet
  main = std::make_unique<MainTill>(data.path(), port);
  EXPECT_EQ(main->pin(), pin);
  ASSERT_TRUE(Eventually([&] { return client.Linked(); }));
  EXPECT_EQ(client.Status().Mode, LinkUp);
  cancel();
  dial_cancel();
  runner.join();
  restore();
}

}  // namespace
}  // namespace cv::tilllink
