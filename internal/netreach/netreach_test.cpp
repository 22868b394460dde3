/*
 * Checks monitors and sets against a loopback HTTP server, against transports that fail or count,
 * and with a clock the test can move. Probes mostly run on detached threads, so the tests poll
 * with Eventually or Settled before they compare a state or a request count. Holding the server
 * keeps a probe in flight for as long as a test needs it. The demo test instead runs its probes in
 * the reading thread, which makes the count exact after each read.
 */
#include "internal/netreach/netreach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/netaccess/netaccess.h"
#include "tests/support/loopback_http.h"
#include "tests/support/eventually.h"

namespace cv::netreach {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHTTP;

using testsupport::Eventually;
using testsupport::kHangLimit;

// A transport that fails every request with one error.
class Failing final : public netaccess::Transport {
 public:
  explicit Failing(Error err) : err_(std::move(err)) {}
  Result<netaccess::Response> RoundTrip(const Context&, netaccess::Request&) override {
    // The error is wrapped in a new one, so the monitor has to find it with Is through the chain,
    // not by comparing the outer error.
    return Fail(Errorw("probe: " + err_.message(), {err_}));
  }

 private:
  Error err_;
};

// Reads the monitor until its first probe has finished.
State Settled(Monitor& m) {
  State s = State::kUnknown;
  // These reads also start the first probe. If no outcome comes in time, s is still kUnknown and
  // the caller's comparison fails.
  Eventually([&] { return (s = m.Status()) != State::kUnknown; });
  return s;
}

TEST(Monitor, ProbesOnlySchemeHostAndPort) {
  struct Case {
    const char* endpoint;
    const char* probe;  // "" for a disabled monitor
  } cases[] = {
      {"https://user:pw@cloud.example.com:8443/api/v1?x=1#f", "https://cloud.example.com:8443/healthz"},
      {" HTTP://Cloud.Example.com ", "http://Cloud.Example.com/healthz"},
      {"http://127.0.0.1:8081/api", ""},
      {"http://LOCALHOST:9000/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.2]/", ""},
      {"ftp://files.example.com/", ""},
      {"cloud.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Default options leave allowLoopback off, which is what disables the four loopback rows.
    auto m = New(c.endpoint);
    EXPECT_EQ(m->probe_url(), c.probe) << c.endpoint;
    // Only disabled monitors are read here; a read of the others would start a real probe of the
    // example host.
    if (!*c.probe) {
      EXPECT_EQ(m->Status(), State::kUnknown) << c.endpoint;
    }
  }
  EXPECT_EQ(New("http://shop.example/", {.Path = "/"})->probe_url(), "http://shop.example/");
  EXPECT_EQ(Reachable(State::kUnknown), std::nullopt);
  EXPECT_EQ(Reachable(State::kUp), true);
  EXPECT_EQ(Reachable(State::kDown), false);
}

TEST(Monitor, ReadsNeverWaitAndProbeOneAtATime) {
  LoopbackHTTP server([](const std::string&) { return LoopbackHTTP::Reply{500, "down for maintenance"}; });
  // Held before the first read, so the probe cannot finish until Release.
  server.Hold();
  auto m = New(server.URL() + "/api", {.allowLoopback = true});
  EXPECT_EQ(m->Status(), State::kUnknown) << "the first read answers at once";
  // Once the request has arrived the probe is surely in flight, so the two reads below meet a
  // claimed slot and not one about to be claimed.
  ASSERT_TRUE(Eventually([&] { return server.requests() == 1; }));
  EXPECT_EQ(m->Status(), State::kUnknown) << "still probing";
  EXPECT_EQ(m->Fresh(), State::kUnknown);
  server.Release();
  EXPECT_EQ(Settled(*m), State::kUp) << "any HTTP answer, a 500 too, means up";
  EXPECT_EQ(server.requests(), 1) << "no second probe while the first ran";
  EXPECT_NE(server.last_head().find("GET /healthz HTTP/1.1"), std::string::npos) << server.last_head();
}

TEST(Monitor, FreshForgetsAStaleState) {
  LoopbackHTTP server;
  Time now = ToTime(std::chrono::system_clock::now());
  // The probe thread calls the clock as well, when it stores the time of its outcome, so now is
  // shared between threads.
  std::mutex mu;
  auto clock = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  auto m = New(server.URL(), {.Now = clock, .TTL = 60s, .allowLoopback = true});
  ASSERT_EQ(Settled(*m), State::kUp);
  EXPECT_EQ(m->Fresh(), State::kUp);
  {
    std::lock_guard lock(mu);
    // Moves the clock by exactly one TTL, the smallest age that counts as stale.
    now += 60s;
  }
  EXPECT_EQ(m->Fresh(), State::kUnknown) << "older than the TTL";
  // The Fresh call above has started the second probe. Whether that one is still running or
  // already done, the state is kUp, so this check does not depend on timing.
  EXPECT_EQ(m->Status(), State::kUp) << "Status keeps the old answer";
  EXPECT_TRUE(Eventually([&] { return server.requests() == 2; })) << "and the stale state was probed again";
  // The probe reads the test's clock: let it finish first.
  EXPECT_TRUE(Eventually([&] { return m->Fresh() == State::kUp; }));
}

TEST(Monitor, OutcomeOfFailedProbes) {
  LoopbackHTTP silent;
  silent.Hold();
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  // Rows built with this helper stay off the network. Rows with no client make New build its
  // default one and go through real sockets.
  auto via = [](Error err) { return netaccess::Client(std::make_shared<Failing>(std::move(err))); };
  struct Case {
    const char* name;
    std::string endpoint;
    std::optional<netaccess::Client> client;
    bool down_only;
    State want;
  } cases[] = {
      {"refused", refused, std::nullopt, false, State::kDown},
      {"refused, down-only", refused, std::nullopt, true, State::kUp},
      {"time-out, down-only", silent.URL(), std::nullopt, true, State::kDown},
      {"dns failure", "http://till.example", via(netaccess::ErrDNS), false, State::kDown},
      {"dns failure, down-only", "http://till.example", via(netaccess::ErrDNS), true, State::kDown},
      {"network unreachable, down-only", "http://till.example", via(netaccess::ErrNetworkUnreachable), true,
       State::kDown},
      {"tls failure, down-only", "https://till.example", via(netaccess::ErrTLS), true, State::kUp},
      {"demo refusal, down-only", "https://till.example", via(netaccess::ErrOutboundDisabled), true, State::kUp},
  };
  for (const auto& c : cases) {
    // Only the silent server runs into the probe's limit; a refusal or a
    // failure gets all the time a busy machine takes to report it.
    const bool times_out = c.endpoint == silent.URL();
    auto m = New(c.endpoint, {.Client = c.client,
                              .Timeout = times_out ? std::chrono::nanoseconds(200ms) : std::chrono::nanoseconds(kHangLimit),
                              .DownOnly = c.down_only,
                              .allowLoopback = true});
    EXPECT_EQ(Settled(*m), c.want) << c.name;
  }
  // Lets the held request go before the server is destroyed at the end of the test.
  silent.Release();
}

// A transport that answers every probe at once and counts them.
class Counting final : public netaccess::Transport {
 public:
  Result<netaccess::Response> RoundTrip(const Context&, netaccess::Request&) override {
    ++probes;
    return netaccess::Response{.status = 200};
  }
  std::atomic<int> probes{0};
};

TEST(Monitor, DemoModeReadsUnknownWithoutProbing) {
  // The probes run in the reading thread, so a probe that a read in demo
  // mode started would have been made by the time it returns, whatever the
  // transport would have done with it.
  auto counting = std::make_shared<Counting>();
  auto m = New("http://till.example", {.Client = netaccess::Client(counting),
                                       .Run = [](std::function<void()> probe) { probe(); }});
  // The demo switch belongs to the whole process, not to this monitor, so it must be off again
  // before the test ends or later tests would read unknown.
  netaccess::SetDemo(true);
  EXPECT_EQ(m->Status(), State::kUnknown);
  EXPECT_EQ(m->Fresh(), State::kUnknown);
  netaccess::SetDemo(false);
  EXPECT_EQ(counting->probes.load(), 0) << "no probe in demo mode";
  // The answer is taken before the probe starts, so this read returns unknown although the inline
  // probe has stored kUp by then; the next read shows it.
  EXPECT_EQ(m->Status(), State::kUnknown) << "the first read out of demo mode starts the first probe";
  EXPECT_EQ(counting->probes.load(), 1);
  EXPECT_EQ(m->Status(), State::kUp);
}

TEST(Set, BoundedAndRefreshed) {
  LoopbackHTTP server;
  Set set({.Max = 16, .allowLoopback = true});
  std::vector<std::shared_ptr<Monitor>> first;
  // Sixteen paths make sixteen keys in the set, yet all these monitors probe the same URL, so the
  // server sees one request for each of them.
  for (int i = 0; i < 16; ++i) first.push_back(set.For(server.URL() + "/t" + std::to_string(i)));
  EXPECT_EQ(set.For(server.URL() + "/t16"), nullptr) << "the 17th URL finds the set full";
  EXPECT_EQ(set.For(server.URL() + "/t3"), first[3]) << "the first 16 keep answering";

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own Context in place of a reference to the structured
  // binding.
  std::thread refresher([&, ctx = ctx] { set.RunRefresh(ctx, 5ms); });
  // Refresh runs every 5 ms, but the default TTL of 60 s keeps the states fresh after the first
  // round, so the count stays at 16.
  EXPECT_TRUE(Eventually([&] { return server.requests() == 16; })) << "one probe per monitor";
  cancel();
  // The thread uses set by reference and has to end before set goes out of scope.
  refresher.join();
  for (auto& m : first) EXPECT_EQ(Settled(*m), State::kUp);

  Set defaults({});
  defaults.RunRefresh(Context::Background(), 0s);  // returns at once
  // For only builds the monitors; as nobody reads them, none of these hosts is probed.
  for (int i = 0; i < 16; ++i) ASSERT_NE(defaults.For("http://h" + std::to_string(i) + ".example"), nullptr);
  EXPECT_EQ(defaults.For("http://h16.example"), nullptr) << "Max defaults to 16";
}

}  // namespace
}  // namespace cv::netreach
