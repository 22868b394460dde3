#include "internal/fleet/bearer_failures.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cv::fleet {
namespace {

using namespace std::chrono_literals;

TEST(BearerFailures, LimitedSources) {
  for (auto [addr, limited] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"", false}, {"127.0.0.1", false}, {"127.8.9.10", false}, {"::1", false}, {"::ffff:127.0.0.1", false},
           {"192.168.1.20", true}, {"fe80::1", true}, {"not an address", true}}) {
    EXPECT_EQ(limitedIP(addr), limited) << addr;
  }
}

// A flood from new addresses must not lift a lock-out: when the table is
// full the source idle longest goes, never a locked one while others are free.
TEST(BearerFailures, AFullTableEvictsTheSourceIdleLongest) {
  Time now = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  bearerFailureLimiter l([&] { return now; });
  for (int i = 0; i < bearerFailureLimiter::kThreshold; ++i) l.fail("10.9.9.9");
  ASSERT_GT(l.retryAfter("10.9.9.9"), 59s);
  for (size_t i = 1; i < bearerFailureLimiter::kMaxSources; ++i) {
    now += 1ms;
    l.fail(fmt::format("10.0.{}.{}", i / 256, i % 256));
  }
  ASSERT_EQ(l.sources(), bearerFailureLimiter::kMaxSources);
  now += 1ms;
  l.fail("10.200.0.1");
  EXPECT_EQ(l.sources(), bearerFailureLimiter::kMaxSources);
  EXPECT_GT(l.retryAfter("10.9.9.9"), 50s) << "the lock-out outlived the flood";
  // The oldest unlocked source was forgotten: its 19 more failures lock nothing.
  for (int i = 0; i < bearerFailureLimiter::kThreshold - 1; ++i) l.fail("10.0.0.1");
  EXPECT_EQ(l.retryAfter("10.0.0.1"), 0s);
  // Its return pushed out the next oldest, 10.0.0.2; 10.0.0.3 is remembered.
  for (int i = 0; i < bearerFailureLimiter::kThreshold - 1; ++i) l.fail("10.0.0.3");
  EXPECT_GT(l.retryAfter("10.0.0.3"), 0s) << "a remembered source keeps its count";
}

TEST(BearerFailures, WithdrawWindow) {
  Time at = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  struct Case {
    std::string enrolled;
    std::chrono::seconds offset;
    bool inside;
  } cases[] = {
      {"2026-12-18 10:00:00", 900s, true},   {"2026-12-18 10:00:00", 901s, false},
      {"2026-12-18 10:00:00", -60s, true},   {"2026-12-18 10:00:00", -61s, false},
      {"2026-12-18T10:00:00Z", 900s, true},  {"2026-12-18T11:00:00+01:00", 901s, false},
      {"18.12.2026 10:00", 0s, false},       {"", 0s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withinJoinWithdrawWindow(c.enrolled, at + c.offset), c.inside) << c.enrolled << " " << c.offset.count();
  }
}

}  // namespace
}  // namespace cv::fleet
