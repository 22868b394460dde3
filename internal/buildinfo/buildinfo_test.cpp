/*
 * Passes only in a build stamped 0.36.3 for the direct channel, and checks newerThan on
 * unreadable, equal and offset stamps.
 */
#include <gtest/gtest.h>

#include "internal/buildinfo/buildinfo.h"

namespace cv::buildinfo {
namespace {

TEST(BuildInfo, IdentityOfThisBuild) {
  EXPECT_EQ(Version(), "0.36.3");
  EXPECT_EQ(ChannelStamp(), "cv-channel:" + std::string(Channel()));
  EXPECT_EQ(CurrentChannel(), "direct");
}

TEST(NewerThan, Table) {
  EXPECT_FALSE(newerThan("garbage", "2026-01-01T00:00:00Z"));
  EXPECT_TRUE(newerThan("2026-01-01T00:00:00Z", "garbage"));
  EXPECT_FALSE(newerThan("2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"));
  EXPECT_TRUE(newerThan("2026-01-01T00:00:01Z", "2026-01-01T00:00:00Z"));
  // 01:00 at +02:00 is 23:00 UTC the day before, so a is earlier.
  EXPECT_FALSE(newerThan("2026-01-01T01:00:00+02:00", "2026-01-01T00:00:00Z")) << "compared as instants";
}

}  // namespace
}  // namespace cv::buildinfo
