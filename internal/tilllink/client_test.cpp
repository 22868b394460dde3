/*
 * Tests the client without a real main till: address building and backoff are called directly,
 * while the other tests run the loop on its own thread with hooks that count their calls. None of
 * them gets as far as a dial, because the target is unusable or the probe refuses it. Each loop
 * test has to cancel the context before joining, since Run returns only when it ends.
 */
#include "internal/tilllink/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/eventually.h"

namespace cv::tilllink {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

TEST(Client, LinkAddressesAndBackoffCeilings) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://host:8080", "ws://host:8080/api/sync/link"},
      {"https://host:8080/base/", "wss://host:8080/base/api/sync/link"},
      {" https://10.0.0.5:8080/ ", "wss://10.0.0.5:8080/api/sync/link"},
      {"HTTP://host:8080/x?a=1#frag", "ws://host:8080/x/api/sync/link?a=1"},
      {"ftp://host", "fleetlink: main till address is not http(s)"},
      {"not a url", "fleetlink: main till address is not a URL"},
  };
  for (const auto& c : cases) {
    auto got = linkURL(c.base);
    // One column serves both outcomes: the address on success, the error text on failure.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.base;
  }

  // The durations left out are zero, so the constructor fills in 1s and 30s, which the ceilings
  // below rely on.
  Client client({.TargetOf = [](const Context&) { return std::optional<Target>(); },
                 .Probe = [](const Context&, const Target&) -> Result<int> { return 1; }});
  // Indexed by attempt: 0 is raised to 1, so the first two are equal, and attempt 6 would be 32s
  // but is capped at 30s.
  const nanoseconds ceilings[] = {1s, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (int k = 0; k < 8; ++k) {
    nanoseconds most{};
    for (int i = 0; i < 200; ++i) most = std::max(most, client.backoff(k));
    EXPECT_LE(most, ceilings[k]) << k;
    // All 200 draws would have to land in the lower half for this to fail, a chance of about 1 in
    // 2 to the power of 200.
    EXPECT_GT(most, ceilings[k] / 2) << k;  // full jitter reaches well into the range
  }
  EXPECT_LE(client.backoff(1000), 30s);
}

TEST(Client, NoMainTillOrNoUsableAddressNeverProbes) {
  struct Case {
    std::string name;
    Target target;
    LinkMode mode;
  } cases[] = {
      {"address without a bearer", {"http://127.0.0.1:1", ""}, LinkIdle},
      {"an ftp address", {"ftp://127.0.0.1:1", "b"}, LinkIdle},
  };
  for (const auto& c : cases) {
    std::atomic<int> probes{0}, asked{0};
    Client client({.RecheckEvery = 20ms,
                   .TargetOf = [&](const Context&) {
                     ++asked;
                     return std::optional<Target>(c.target);
                   },
                   .Probe = [&](const Context&, const Target&) -> Result<int> {
                     ++probes;
                     return 1;
                   }});
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread runner([&, ctx = ctx] { client.Run(ctx); });
    // A few rounds, however long a busy machine takes for them.
    EXPECT_TRUE(Eventually([&] { return asked.load() >= 3; }));
    cancel();
    runner.join();
    // Read after the join, so no round can still be under way.
    EXPECT_EQ(probes.load(), 0) << c.name;
    EXPECT_EQ(client.Status().Mode, c.mode) << c.name;
  }
}

TEST(Client, ARefusedBearerIsLeftAloneUntilPairingIsAccepted) {
  std::atomic<int> probes{0}, revoked{0}, asked{0};
  Client client({.RecheckEvery = 20ms,
                 .TargetOf = [&](const Context&) {
                   ++asked;
                   return std::optional<Target>(Target{"http://127.0.0.1:1", "b"});
                 },
                 .Probe = [&](const Context&, const Target&) -> Result<int> {
                   ++probes;
                   return Fail(ErrBearerRefused);
                 },
                 .OnRevoked = [&](const Context&) { ++revoked; }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { client.Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return client.Status().Mode == LinkRevoked; }));
  // Each recheck asks for the target first: three more rounds, each of which
  // would have probed the refused bearer again.
  const int rounds = asked.load();
  // Counting rounds instead of sleeping shows that the loop really came by again and passed over
  // the target.
  ASSERT_TRUE(Eventually([&] { return asked.load() >= rounds + 3; }));
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(revoked.load(), 1);
  EXPECT_EQ(client.Status().Mode, LinkRevoked);
  // Wakes the loop and lifts the refusal; the second probe is refused too, so the target is
  // remembered again and the count stays at 2.
  client.PairingAccepted();
  EXPECT_TRUE(Eventually([&] { return probes.load() >= 2; }));
  EXPECT_EQ(probes.load(), 2);
  EXPECT_EQ(revoked.load(), 1);  // the same refused target warns once
  cancel();
  runner.join();
}

}  // namespace
}  // namespace cv::tilllink
