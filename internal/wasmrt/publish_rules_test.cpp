/*
 * Checks which event names a plug-in called acme may publish, then takes a 40-token bucket and the
 * once-a-second audit limit through time on a clock the test moves by hand.
 */
#include "internal/wasmrt/publish_rules.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"

namespace cv::wasmrt {
namespace {

TEST(PublishRules, Names) {
  struct Case {
    const char* name;
    const Error* want;  // null: allowed
  };
  const Case cases[] = {
      {"acme.loyalty.points_added", nullptr},
      {"acme.Points", &ErrNotSegments},
      {"acme", &ErrNotSegments},
      {"acme..x", &ErrNotSegments},
      {"sale.completed", &ErrCoreNamespace},
      {"other.thing", &ErrOutsideOwnNamespace},
      {"acmex.thing", &ErrOutsideOwnNamespace},
  };
  for (const auto& c : cases) {
    auto st = CheckPluginEventName("acme", c.name);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error().message();
    }
  }
}

TEST(PublishRules, BucketOf40RefilledAt20ASecond) {
  Time t = cv::clock::Now();
  RateLimiter r = NewPublishRateLimiter();
  // The lambda reads t by reference, so adding to t moves the limiter's clock and the test never
  // sleeps.
  r.SetClock([&] { return t; });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(r.Allow("p")) << i;
  EXPECT_FALSE(r.Allow("p"));
  // Half a second at 20 a second gives 10 tokens back, so ten calls pass and the eleventh is
  // refused.
  t += std::chrono::milliseconds(500);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(r.Allow("p")) << i;
  EXPECT_FALSE(r.Allow("p"));
  EXPECT_TRUE(r.Allow("q"));  // one bucket per plug-in
  r.Forget("p");
  EXPECT_TRUE(r.Allow("p"));  // a reloaded plug-in starts full

  EXPECT_TRUE(r.ShouldAuditDrop("p"));
  EXPECT_FALSE(r.ShouldAuditDrop("p"));
  t += std::chrono::seconds(1);
  EXPECT_TRUE(r.ShouldAuditDrop("p"));
}

}  // namespace
}  // namespace cv::wasmrt
