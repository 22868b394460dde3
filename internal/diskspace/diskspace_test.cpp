/*
 * Checks the low-disk floor at its limits, a real probe of the root volume, and the environment
 * switch that fakes a roomy disk.
 */
#include "internal/diskspace/diskspace.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cv::diskspace {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// The 20 GiB pair pins the strict comparison: exactly 2 GiB free is not low, one byte less is. An
// empty volume still has the 500 MiB floor, so 0 of 0 is low.
TEST(Low, FloorIsATenthBetween500MiBAnd5GiB) {
  struct Case {
    uint64_t free, total;
    bool low;
  } cases[] = {
      {499 * kMiB, 4 * kGiB, true},           // floor 500 MiB
      {600 * kMiB, 4 * kGiB, false},
      {5 * kGiB + kGiB / 2, 100 * kGiB, false},  // floor 5 GiB
      {4 * kGiB, 100 * kGiB, true},
      {2 * kGiB - 1, 20 * kGiB, true},        // floor 2 GiB
      {2 * kGiB, 20 * kGiB, false},
      {0, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Low(c.free, c.total), c.low) << c.free << " of " << c.total;
}

TEST(Probe, ReportsTheVolume) {
  auto u = Probe("/");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_GT(u->Total, 0u);
  EXPECT_LE(u->Free, u->Total);
  auto missing = Probe("/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "statfs /no/such/folder: no such file or directory");
}

// The switch is read once per process, so each setting runs in a fresh one.
class RoomySwitch : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child; a plain fork would inherit a
  // switch value already read by an earlier test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RoomySwitch, FakesARoomyDiskForAnyPath) {
  // The spaces check the trimming, and the missing folder shows that no real probe took place.
  EXPECT_EXIT(
      {
        setenv("CV_DOCS_SHOTS_DISK_ROOMY", " true ", 1);
        auto u = Probe("/no/such/folder");
        std::exit(u && u->Free == 32 * kGiB && u->Total == 64 * kGiB ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("CV_DOCS_SHOTS_DISK_ROOMY", "yes", 1);  // not a boolean: off
        std::exit(Probe("/no/such/folder") ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cv::diskspace
