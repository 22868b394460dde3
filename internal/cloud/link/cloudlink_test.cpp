#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/tilllink/peer.h"
#include "internal/tilllink/ws.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "tests/support/eventually.h"

namespace cv::cloudlink {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::kHangLimit;

// The cloud's end of the link on 127.0.0.1: each dial is refused with the
// next scripted refusal, or accepted with the cloud's hello; it keeps the
// till's hello and every message the till sent.
class FakeLinkCloud final : public tilllink::PeerHost {
 public:
  struct Refusal {
    int status = 0;
    std::string retry_after, body;
  };
  FakeLinkCloud() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    auto l = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    port_ = l->port();
    // Serving ends at the test's shutdown; how it ended is not under test.
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~FakeLinkCloud() override {
    if (auto p = Current()) p->shutdown(1001, "closing", "");
    // The test's own server goes with it; how it stopped is not under test.
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
    serving_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  void Refuse(Refusal r) {
    std::lock_guard lock(mu_);
    refusals_.push_back(std::move(r));
  }
  void SetHello(std::string raw) {
    std::lock_guard lock(mu_);
    hello_ = std::move(raw);
  }
  int Dials() {
    std::lock_guard lock(mu_);
    return static_cast<int>(targets_.size());
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::shared_ptr<tilllink::Peer> Current() {
    std::lock_guard lock(mu_);
    return cur_;
  }
  std::vector<std::string> TillHellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  std::vector<std::string> Messages(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [t, p] : msgs_) {
      if (t == type) out.push_back(p);
    }
    return out;
  }
  // The "id" of every "sale" notice, in order.
  std::vector<std::string> SaleIDs() {
    std::vector<std::string> ids;
    for (auto& m : Messages("sale")) ids.push_back(nlohmann::json::parse(m).value("id", ""));
    return ids;
  }
  // Waits for a link whose hello the till has answered.
  std::shared_ptr<tilllink::Peer> WaitLinked(int dials) {
    std::shared_ptr<tilllink::Peer> p;
    EXPECT_TRUE(Eventually([&] {
      p = Current();
      return Dials() == dials && p && !p->Stopped() && p->hello();
    }));
    return p;
  }

  void gotHello(tilllink::Peer&, std::string_view raw, const tilllink::Hello&) override {
    std::lock_guard lock(mu_);
    hellos_.emplace_back(raw);
  }
  void gotMessage(tilllink::Peer&, const tilllink::Envelope& e) override {
    std::lock_guard lock(mu_);
    msgs_.emplace_back(e.type, e.payload.value_or(""));
  }
  tilllink::RequestHandler handler(std::string_view) override { return {}; }
  std::optional<std::string> helloFor(const Context&, std::string_view) override {
    std::lock_guard lock(mu_);
    return hello_;
  }
  bool oneWay(std::string_view type) override { return type == "status" || type == "sale"; }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::optional<Refusal> refusal;
    {
      std::lock_guard lock(mu_);
      targets_.push_back(r.target() + " " + std::string(r.header().Get("Authorization")));
      if (!refusals_.empty()) {
        refusal = refusals_.front();
        refusals_.pop_front();
      }
    }
    if (refusal) {
      if (!refusal->retry_after.empty()) w.header().Set("Retry-After", refusal->retry_after);
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(refusal->status);
      // A failed write shows in what the test's client reads.
      (void)w.Write(refusal->body);
      return;
    }
    auto c = tilllink::AcceptWebSocket(w, r, 16384);
    if (!c) return;
    auto p = std::make_shared<tilllink::Peer>(this, 'c', "till", std::move(*c),
                                              tilllink::Config{.PingInterval = 200ms, .PeerTimeout = kHangLimit});
    {
      std::lock_guard lock(mu_);
      cur_ = p;
    }
    p->run();
  }

  http::Server server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mu_;
  std::deque<Refusal> refusals_;
  std::string hello_ = R"({"link_version":7,"live_view":true})";
  std::vector<std::string> targets_, hellos_;
  std::vector<std::pair<std::string, std::string>> msgs_;
  std::shared_ptr<tilllink::Peer> cur_;
};

// A client against the fake with short waits, running in its own thread;
// every callback is counted.
struct Running {
  FakeLinkCloud cloud;
  std::mutex mu;
  Target target;
  std::atomic<int> kicks{0};
  std::vector<std::pair<std::vector<std::string>, int64_t>> relays;
  std::optional<Client> client;
  std::thread runner;
  CancelFunc cancel;

  explicit Running(Options o = {}, std::vector<FakeLinkCloud::Refusal> refusals = {}, bool detail = true) {
    for (auto& f : refusals) cloud.Refuse(f);
    target = {cloud.Base(), "store 1", "bearer-1", "dev-1"};
    o.Target = [this](const Context&) -> std::optional<Target> {
      std::lock_guard lock(mu);
      return target;
    };
    o.Kick = [this] { ++kicks; };
    o.Relay = [this](const std::vector<std::string>& s, int64_t v) {
      std::lock_guard lock(mu);
      relays.emplace_back(s, v);
    };
    o.Status = [](const Context&) { return Status{.version = "1.2.3", .update_state = "idle"}; };
    if (detail) {
      o.SaleDetail = [](const Context&, const std::string& id) -> Result<std::optional<SaleDetail>> {
        if (id == "broken") return Fail(Error("disk gone"));
        if (id != "s1") return std::optional<SaleDetail>();
        return std::optional<SaleDetail>(SaleDetail{.id = "s1", .total_minor = 1250});
      };
    }
    o.Version = "1.2.3";
    o.Platform = "linux/amd64";
    if (o.BackoffMin <= 0s) o.BackoffMin = 1ms;
    if (o.BackoffMax <= 0s) o.BackoffMax = 5ms;
    if (o.RedialSpread <= 0s) o.RedialSpread = 1ms;
    o.Config.PingInterval = 200ms;
    client.emplace(std::move(o));
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    runner = std::thread([this, ctx = ctx] { client->Run(ctx); });
  }
  ~Running() {
    cancel();
    runner.join();
  }
  void SetBearer(std::string b) {
    std::lock_guard lock(mu);
    target.Bearer = std::move(b);
  }
  bool WaitState(int32_t s, int32_t reason = ReasonNone) {
    return Eventually([&] { return client->state() == s && client->reason() == reason; });
  }
  std::vector<std::pair<std::vector<std::string>, int64_t>> Relays() {
    std::lock_guard lock(mu);
    return relays;
  }
};

// Addresses: the base path keeps its place, the query and fragment go, the
// store id is the only, encoded query; plain http only to loopback.
TEST(CloudLinkURL, SchemesHostsPathsAndTheStoreID) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {" http://127.0.0.1:8080/api/ ", "ws://127.0.0.1:8080/api/v1/tills/link?store_id=s%201%26x"},
      {"http://LocalHost/", "ws://LocalHost/v1/tills/link?store_id=s%201%26x"},
      {"http://[::1]:9/a", "ws://[::1]:9/a/v1/tills/link?store_id=s%201%26x"},
      {"https://cloud.example/base?x=1#frag", "wss://cloud.example/base/v1/tills/link?store_id=s%201%26x"},
      {"http://10.0.0.1/", "error: cloudlink: plain http cloud address is not loopback; the link needs https"},
      {"http://[::ffff:127.0.0.1]/", "ws://[::ffff:127.0.0.1]/v1/tills/link?store_id=s%201%26x"},
      {"ftp://cloud.example/", "error: cloudlink: cloud address is not http(s)"},
      {"not a url", "error: cloudlink: cloud address is not a URL"},
  };
  for (const auto& c : cases) {
    auto u = linkURL(c.base, "s 1&x");
    EXPECT_EQ(u ? *u : "error: " + u.error().message(), c.want) << c.base;
  }
}

// The full-jitter ceilings double from BackoffMin and stop at BackoffMax.
TEST(CloudLinkBackoff, CeilingsDoubleUpToTheLargest) {
  Client c(Options{.BackoffMin = 1s, .BackoffMax = 300s});
  struct Case {
    int n;
    nanoseconds ceiling;
  } cases[] = {{0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {9, 256s}, {10, 300s}, {31, 300s}};
  for (const auto& k : cases) {
    nanoseconds most{};
    for (int i = 0; i < 200; ++i) {
      nanoseconds d = c.backoff(k.n);
      ASSERT_GE(d, 0s);
      ASSERT_LT(d, k.ceiling) << k.n;
      most = std::max(most, d);
    }
    EXPECT_GT(most, k.ceiling / 2) << k.n;  // the jitter spans the ceiling
  }
}

// One link: the hellos both ways, the status sent once while it encodes the
// same, nudges kicking the sync loop and relayed only after a tick that began
// after them ran to its end, and sale notices within their bucket.
TEST(CloudLinkSession, HellosStatusNudgesAndSaleNotices) {
  clock::ScopedPin at(clock::Now());
  Running r;
  auto cloud = r.cloud.WaitLinked(1);
  ASSERT_TRUE(cloud);
  ASSERT_TRUE(r.WaitState(StateLinked));
  EXPECT_EQ(r.cloud.Targets()[0], "/api/v1/tills/link?store_id=store%201 Bearer bearer-1");
  // The peer counts as greeted before the cloud's end has kept the hello.
  ASSERT_TRUE(Eventually([&] { return !r.cloud.TillHellos().empty(); }));
  auto hello = nlohmann::json::parse(r.cloud.TillHellos().at(0));
  EXPECT_EQ(hello.dump(), R"({"caps":["sale_detail"],"device_id":"dev-1","envelope":1,"link_version":0,)"
                          R"("platform":"linux/amd64","version":"1.2.3"})");
  ASSERT_TRUE(Eventually([&] { return r.cloud.Messages("status").size() == 1; }));
  EXPECT_EQ(r.cloud.Messages("status")[0], R"({"version":"1.2.3","update_state":"idle"})");
  EXPECT_EQ(r.client->LinkVersion(), 7);
  EXPECT_EQ(r.kicks.load(), 1);  // the version moved from 0 to 7
  EXPECT_TRUE(r.client->liveView());

  // A nudge with ten scopes, an empty one and one of 65 bytes: the first 8 good ones.
  std::string big(65, 'x');
  ASSERT_TRUE(cloud->Notify("nudge", R"({"link_version":9,"scopes":["a","","b",")" + big +
                                         R"(","c","d","e","f","g","h","i","j"]})"));
  ASSERT_TRUE(Eventually([&] { return r.kicks.load() == 2; }));
  EXPECT_EQ(r.client->LinkVersion(), 9);
  r.client->CheckedIn(true);  // a tick that began before the nudge
  EXPECT_TRUE(r.Relays().empty());
  r.client->TickStarting();
  ASSERT_TRUE(cloud->Notify("nudge", R"({"link_version":10,"scopes":["a","k"]})"));  // during the tick
  ASSERT_TRUE(Eventually([&] { return r.kicks.load() == 3; }));
  r.client->CheckedIn(true);
  ASSERT_EQ(r.Relays().size(), 1u);
  EXPECT_EQ(r.Relays()[0].first, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(r.Relays()[0].second, 9);
  r.client->TickStarting();
  r.client->CheckedIn(false);  // the tick broke off: the request stays armed
  ASSERT_TRUE(cloud->Notify("nudge", R"({"link_version":8,"scopes":["m","k"]})"));
  ASSERT_TRUE(Eventually([&] { return r.kicks.load() == 4; }));
  r.client->TickStarting();
  r.client->CheckedIn(true);
  ASSERT_EQ(r.Relays().size(), 2u);
  EXPECT_EQ(r.Relays()[1].first, (std::vector<std::string>{"a", "k", "m"}));
  EXPECT_EQ(r.Relays()[1].second, 10);
  ASSERT_TRUE(cloud->Notify("nudge", "[1]"));  // undecodable: ignored, the link stays
  EXPECT_EQ(r.cloud.Messages("status").size(), 1u);

  // 25 sales in one instant send 20; a second later five more go, then none.
  SaleNotice n{.time = clock::Now(), .total_minor = -1250, .currency = "EUR", .tender_kind = "cash",
               .item_count = 2, .refund = true};
  for (int i = 0; i < 25; ++i) {
    n.id = "s" + std::to_string(i);
    r.client->Sale(n);
  }
  at.Advance(1s);
  for (int i = 0; i < 6; ++i) {
    n.id = "a" + std::to_string(i);
    r.client->Sale(n);
  }
  // Live view off: nothing is sent and no token is taken.
  ASSERT_TRUE(cloud->Notify("live_view", R"({"on":false})"));
  ASSERT_TRUE(Eventually([&] { return !r.client->liveView(); }));
  at.Advance(200ms);
  n.id = "hidden";
  r.client->Sale(n);
  ASSERT_TRUE(cloud->Notify("live_view", R"({"on":true})"));
  ASSERT_TRUE(Eventually([&] { return r.client->liveView(); }));
  n.id = "marker";
  n.till_id = "till-9";
  r.client->Sale(n);
  ASSERT_TRUE(Eventually([&] { auto ids = r.cloud.SaleIDs(); return !ids.empty() && ids.back() == "marker"; }));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("s" + std::to_string(i));
  for (int i = 0; i < 5; ++i) want.push_back("a" + std::to_string(i));
  want.push_back("marker");
  EXPECT_EQ(r.cloud.SaleIDs(), want);
  auto first = r.cloud.Messages("sale")[0];
  EXPECT_EQ(first, R"({"id":"s0","till_id":"dev-1","time":")" + FormatRFC3339UTC(n.time) +
                       R"(","total_minor":-1250,"currency":"EUR","tender_kind":"cash","item_count":2,)"
                       R"("refund":true,"void":false})");
  EXPECT_NE(r.cloud.Messages("sale").back().find(R"("till_id":"till-9")"), std::string::npos);
}

// How the cloud's close codes leave the client and when it dials again.
TEST(CloudLinkSession, CloseCodesDecideTheStateAndTheNextDial) {
  struct Case {
    int code;
    int32_t state, reason;
    bool after_checkin;  // the next dial waits for a completed sync tick
  } cases[] = {
      {4010, StateWaiting, ReasonTierPeriodic, true}, {4011, StateWaiting, ReasonNotMainTill, true},
      {1013, StateWaiting, ReasonBusy, true},         {4029, StateWaiting, ReasonBusy, true},
      {4001, StateConnecting, ReasonNone, false},     {1000, StateConnecting, ReasonNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Running r;
    auto cloud = r.cloud.WaitLinked(1);
    ASSERT_TRUE(cloud);
    ASSERT_TRUE(r.WaitState(StateLinked));
    cloud->shutdown(c.code, "test", "");
    if (c.after_checkin) {
      ASSERT_TRUE(r.WaitState(c.state, c.reason));
      EXPECT_EQ(r.client->nextAttempt(), 0);
      EXPECT_EQ(r.cloud.Dials(), 1);
      r.client->CheckedIn(true);
    }
    ASSERT_TRUE(r.cloud.WaitLinked(2));
    EXPECT_TRUE(r.WaitState(StateLinked));
  }

  // 4003: the credential is refused; no dial until the bearer changes.
  Running r;
  auto cloud = r.cloud.WaitLinked(1);
  ASSERT_TRUE(cloud);
  ASSERT_TRUE(r.WaitState(StateLinked));
  int kicks = r.kicks.load();
  cloud->shutdown(4003, "revoked", "");
  ASSERT_TRUE(r.WaitState(StateRevoked));
  ASSERT_TRUE(Eventually([&] { return r.kicks.load() == kicks + 1; }));
  r.client->CheckedIn(true);  // a recheck with the same bearer
  r.SetBearer("bearer-2");
  r.client->CheckedIn(false);
  ASSERT_TRUE(r.cloud.WaitLinked(2));
  EXPECT_EQ(r.cloud.Targets()[1], "/api/v1/tills/link?store_id=store%201 Bearer bearer-2");
}

// Refused dials: a 403 code or another status names the reason and waits
// for a completed tick; Retry-After waits its time (at most an hour); 401
// revokes the bearer until another one comes.
TEST(CloudLinkSession, RefusedDials) {
  struct Case {
    FakeLinkCloud::Refusal refusal;
    int32_t reason;
  } cases[] = {
      {{403, "", R"({"error":{"code":"not_main_till"}})"}, ReasonNotMainTill},
      {{403, "", R"({"error":{"code":"tier_periodic"}})"}, ReasonTierPeriodic},
      {{403, "", R"({"error":{"code":"device_credential_required"}})"}, ReasonCredentialRequired},
      {{403, "", R"({"error":{"code":"other"}})"}, ReasonBusy},
      {{500, "", ""}, ReasonBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.body);
    Running r({}, {c.refusal});
    ASSERT_TRUE(r.WaitState(StateWaiting, c.reason));
    EXPECT_EQ(r.cloud.Dials(), 1);
    r.client->CheckedIn(true);
    EXPECT_TRUE(r.cloud.WaitLinked(2));
    EXPECT_TRUE(r.WaitState(StateLinked));
  }

  {
    Running r({}, {{503, "7200", ""}});
    const int64_t before = std::chrono::duration_cast<nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(Eventually([&] { return r.client->nextAttempt() != 0; }));
    EXPECT_EQ(r.client->state(), StateWaiting);
    EXPECT_EQ(r.client->reason(), ReasonRetryAfter);
    const int64_t wait = r.client->nextAttempt() - before;
    EXPECT_GE(wait, nanoseconds(3600s).count());
    EXPECT_LT(wait, nanoseconds(3700s).count());
  }

  {
    Running r({}, {{401, "", R"({"error":{"code":"unauthorized"}})"}});
    ASSERT_TRUE(r.WaitState(StateRevoked));
    // The client kicks the recheck just after it says it is revoked.
    ASSERT_TRUE(Eventually([&] { return r.kicks.load() == 1; }));
    r.client->CheckedIn(true);  // a recheck that finds the same bearer
    r.SetBearer("bearer-2");
    r.client->CheckedIn(false);
    ASSERT_TRUE(r.cloud.WaitLinked(2));
    EXPECT_EQ(r.cloud.Targets()[1], "/api/v1/tills/link?store_id=store%201 Bearer bearer-2");
  }
}

// No target, or one the client may not dial, keeps it idle.
TEST(CloudLinkSession, NoTargetOrPlainHTTPElsewhereStaysIdle) {
  Running r;
  ASSERT_TRUE(r.WaitState(StateLinked));
  {
    std::lock_guard lock(r.mu);
    r.target.BaseURL = "http://192.0.2.1/";
  }
  r.client->CheckedIn(false);  // the recheck finds another target: the link closes
  EXPECT_TRUE(r.WaitState(StateIdle));
  EXPECT_EQ(r.cloud.Dials(), 1);
}

SaleDetail detailWithLines(int n, std::string name = "Flat white") {
  SaleDetail d{.id = "s1", .receipt_no = "R-1", .currency = "EUR", .total_minor = 99};
  d.payments = {{.method = "cash", .amount_minor = 99}};
  for (int i = 0; i < n; ++i) {
    d.lines.push_back({.name = name + " " + std::to_string(i), .sku = "SKU", .qty = 1.5, .line_total_minor = i,
                       .modifiers = {"oat"}});
  }
  return d;
}

// The answer keeps the longest prefix of lines that fits one frame; a sale
// whose header and payments alone are too big cannot be fitted.
TEST(CloudLinkSaleDetail, FitsTheLongestPrefixOfLines) {
  SaleDetail big = detailWithLines(2000);
  auto fitted = fitSaleDetail(big);
  ASSERT_TRUE(fitted);
  const size_t k = fitted->lines.size();
  ASSERT_GT(k, 10u);
  ASSERT_LT(k, 2000u);
  EXPECT_EQ(fitted->lines_omitted, static_cast<int64_t>(2000 - k));
  EXPECT_EQ(fitted->payments.size(), 1u);
  EXPECT_LE(*saleDetailFrameLen(*fitted), kSaleDetailBudget);
  SaleDetail one_more = *fitted;
  one_more.lines.push_back(big.lines[k]);
  EXPECT_GT(*saleDetailFrameLen(one_more), kSaleDetailBudget);
  EXPECT_EQ(fitted->lines.back().name, big.lines[k - 1].name);

  auto small = fitSaleDetail(detailWithLines(2));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->lines.size(), 2u);
  EXPECT_EQ(small->lines_omitted, 0);

  SaleDetail huge = detailWithLines(0);
  huge.payments.assign(400, SaleDetailPayment{.method = std::string(40, 'm')});
  EXPECT_FALSE(fitSaleDetail(huge));

  auto empty = nlohmann::json::parse(EncodeSaleDetail(SaleDetail{}));
  EXPECT_TRUE(empty["lines"].is_array());
  EXPECT_TRUE(empty["payments"].is_array());
}

// Requests from the cloud over the link: the answer, the refusals and the
// bucket of ten that refills five a second.
TEST(CloudLinkSaleDetail, AnswersAndRefusalsOverTheLink) {
  clock::ScopedPin at(clock::Now());
  Running r;
  auto cloud = r.cloud.WaitLinked(1);
  ASSERT_TRUE(cloud);
  auto ask = [&](std::string payload) -> std::string {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kHangLimit);
    auto res = cloud->Request(ctx, "sale_detail_request", payload);
    cancel();
    if (res) return "ok " + res->value_or("");
    const tilllink::RemoteError* e = As<tilllink::RemoteError>(res.error());
    return e ? e->Code + (e->Retryable ? " retryable" : "") : res.error().message();
  };
  EXPECT_EQ(ask(R"({"sale_id":"  "})"), "bad_message");  // takes no token
  EXPECT_EQ(ask("[]"), "bad_message");
  EXPECT_EQ(ask(R"({"sale_id":"nope"})"), "not_found");
  EXPECT_EQ(ask(R"({"sale_id":"broken"})"), "internal retryable");
  std::string answer = ask(R"({"sale_id":"s1"})");
  EXPECT_TRUE(answer.starts_with(R"(ok {"id":"s1","receipt_no":"")")) << answer;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ask(R"({"sale_id":"nope"})"), "not_found") << i;  // ten taken in all
  EXPECT_EQ(ask(R"({"sale_id":"s1"})"), "rate_limited retryable");
  at.Advance(200ms);
  EXPECT_TRUE(ask(R"({"sale_id":"s1"})").starts_with("ok "));
  EXPECT_EQ(ask(R"({"sale_id":"s1"})"), "rate_limited retryable");
}

// Without a lookup the till offers no capability and the library refuses
// the request as an unknown type.
TEST(CloudLinkSaleDetail, WithoutALookupNoCapability) {
  Running r({}, {}, false);
  auto cloud = r.cloud.WaitLinked(1);
  ASSERT_TRUE(cloud);
  EXPECT_EQ(nlohmann::json::parse(r.cloud.TillHellos().at(0)).count("caps"), 0u);
  auto res = cloud->Request(Context::Background(), "sale_detail_request", R"({"sale_id":"s1"})");
  ASSERT_FALSE(res);
  const tilllink::RemoteError* e = As<tilllink::RemoteError>(res.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "unknown_type");
}

}  // namespace
}  // namespace cv::cloudlink
