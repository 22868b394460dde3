// Whether the signer is known to be offline, over a real signer probe set
// whose probes go to a scripted transport under a pinned clock: the
// cashier's offline switch, fresh, stale and missing results, needs that
// cannot be probed, two plug-ins, a full set, the general monitor.

#include "internal/pages/signing/bus_signer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/netaccess/http.h"
#include "internal/netreach/netreach.h"
#include "tests/support/eventually.h"

namespace cv::pages::signing {
namespace {

using plugins::manifest::NetworkNeeds;

// Answers every probe at once; the hosts listed fail as a name that does not resolve.
class scriptedNetwork final : public netaccess::Transport {
 public:
  explicit scriptedNetwork(std::set<std::string> down) : down_(std::move(down)) {}
  Result<netaccess::Response> RoundTrip(const Context&, netaccess::Request& req) override {
    for (const auto& host : down_) {
      if (req.url == "https://" + host + "/") return Fail(Errorw("probe", {netaccess::ErrDNS}));
    }
    return netaccess::Response{.status = 200};
  }

 private:
  std::set<std::string> down_;
};

signerNeeds hosts(std::string id, std::vector<std::string> h) {
  return {std::move(id), NetworkNeeds{.needsNetwork = true, .probeableHosts = std::move(h)}};
}

TEST(KnownOffline, FromCachedReachabilityOnly) {
  const auto lan_only = signerNeeds{"lan", NetworkNeeds{.unprobeable = true}};
  const auto any_host = signerNeeds{"wild", NetworkNeeds{.needsNetwork = true, .unprobeable = true}};
  const auto unreadable = signerNeeds{"broken", Fail(Error("no such table: plugin_permissions"))};
  constexpr std::string_view kSkipped = "known-offline: dispatch skipped without contacting the signing plugin";
  struct Case {
    std::string name;
    std::vector<signerNeeds> subscribed;
    bool declared = false;
    bool settle = true;     // the probes have answered before the sale asks
    int age_seconds = 0;    // how old their answers are then
    bool general_up = false;
    bool full = false;      // the probe set already holds 16 other hosts
    std::string want;       // the reason, "" for not offline
  };
  const std::vector<Case> cases = {
      {"nobody subscribed", {}, true},
      {"declared: a signer on the internet", {hosts("tse", {"tse.example"})}, true, false, 0, false, false,
       std::string(kSkipped)},
      {"declared: a signer on the shop's network signs", {lan_only}, true},
      {"declared: grants that cannot be read count as the internet", {unreadable}, true, false, 0, false, false,
       std::string(kSkipped)},
      {"declared: one local signer among two", {hosts("tse", {"tse.example"}), lan_only}, true},
      {"fresh unreachable, the network unknown", {hosts("tse", {"tse.example"})}, false, true, 0, false, false,
       "signer backend unreachable: tse.example"},
      {"fresh unreachable, but the network answers", {hosts("tse", {"tse.example"})}, false, true, 0, true},
      {"the first sale after start: no result yet", {hosts("tse", {"tse.example"})}, false, false},
      {"a result 29 s old still counts", {hosts("tse", {"tse.example"})}, false, true, 29, false, false,
       "signer backend unreachable: tse.example"},
      {"a stale result does not", {hosts("tse", {"tse.example"})}, false, true, 30},
      {"one of its hosts answers", {hosts("tse", {"tse.example", "up.example"})}, false, true},
      {"a need that cannot be probed", {any_host}, false, true},
      {"grants that cannot be read", {unreadable}, false, true},
      {"a plug-in that needs no network", {lan_only}, false, true},
      {"two plug-ins, one of them offline", {hosts("tse", {"tse.example"}), hosts("up", {"up.example"})}, false,
       true},
      {"two plug-ins, both offline", {hosts("tse", {"tse.example"}), hosts("other", {"other.example"})}, false, true,
       0, false, false, "signer backend unreachable: other.example"},
      {"the 17th host is never probed", {hosts("tse", {"tse.example"})}, false, true, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto network = std::make_shared<scriptedNetwork>(std::set<std::string>{"tse.example", "other.example"});
    std::atomic<int64_t> now_ns{ParseRFC3339("2026-03-01T12:00:00Z")->time.time_since_epoch().count()};
    auto now = [&now_ns] { return Time(std::chrono::nanoseconds(now_ns.load())); };
    netreach::Set reach({.Client = netaccess::Client(network),
                         .Now = now,
                         .Timeout = testsupport::kHangLimit,
                         .TTL = std::chrono::seconds(30),
                         .Path = "/",
                         .Max = 16,
                         .DownOnly = true});
    if (c.full) {
      for (int i = 0; i < 16; ++i) ASSERT_TRUE(reach.For("https://filler" + std::to_string(i) + ".example"));
    }
    // Without the general monitor's word the network counts as unknown (a
    // loopback endpoint gives a monitor that never probes).
    auto general = netreach::New(c.general_up ? "https://cloud.example" : "http://127.0.0.1/",
                                 {.Client = netaccess::Client(network), .Now = now});
    if (c.general_up) {
      ASSERT_TRUE(testsupport::Eventually([&] { return general->Status() == netreach::State::kUp; }));
    }
    if (c.settle) {
      // Settles the reachability the case looks at below.
      (void)fiscalKnownOffline(c.subscribed, c.declared, &reach, general.get());
      for (const auto& s : c.subscribed) {
        if (!s.Needs) continue;
        for (const auto& h : s.Needs->probeableHosts) {
          auto m = reach.For("https://" + h);
          if (!m) continue;
          ASSERT_TRUE(testsupport::Eventually([&] { return m->Fresh() != netreach::State::kUnknown; })) << h;
        }
      }
      now_ns += std::chrono::nanoseconds(std::chrono::seconds(c.age_seconds)).count();
    }
    EXPECT_EQ(fiscalKnownOffline(c.subscribed, c.declared, &reach, general.get()).value_or(""), c.want);
  }
}

}  // namespace
}  // namespace cv::pages::signing
