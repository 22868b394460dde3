#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/clock/clock.h"

namespace cv::clock {
namespace {

using namespace std::chrono_literals;

TEST(Clock, PinnedTimeStandsStillAndNests) {
  auto t = ParseRFC3339("2026-01-02T10:00:00Z")->time;
  {
    ScopedPin pin(t);
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(Now(), t);
    pin.Advance(1h);
    EXPECT_EQ(Now(), t + 1h);
    {
      ScopedPin inner(t - 24h);
      EXPECT_EQ(Now(), t - 24h);
    }
    EXPECT_EQ(Now(), t + 1h);
  }
  auto real = ToTime(std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::abs(Now() - real), 1min);
}

// The screenshot switch is read once per process: check it in a child.
TEST(ClockDeath, DocsShotsNowPinsTheClock) {
  // A fresh process per check: the parent has read the switch already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("CV_DOCS_SHOTS_NOW", "  2026-01-02T10:00:00Z  ", 1);
        auto a = Now();
        std::this_thread::sleep_for(5ms);
        bool same = a == Now() && a == ParseRFC3339("2026-01-02T10:00:00Z")->time;
        std::exit(same ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::setenv("CV_DOCS_SHOTS_NOW", "2026-01-02T10:00:00", 1);  // no offset: ignored
        auto a = Now();
        std::this_thread::sleep_for(5ms);
        std::exit(a != Now() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cv::clock
