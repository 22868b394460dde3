/*
 * Checks which texts parseStoredTime accepts and that the accepted ones give the right instant.
 * Expected values are offsets from one base time, so zones and fractions are compared down to the
 * nanosecond.
 */
#include <gtest/gtest.h>

#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {
namespace {

TEST(StoredTime, ReadsTheThreeFormsAsInstants) {
  // The accepted rows are measured from this instant: 11:30:00 at +0130, less 1 h 30 min, is
  // 10:00:00 UTC, so its offset is zero.
  Time base = ParseRFC3339("2026-03-01T10:00:00Z")->time;
  struct Case {
    std::string_view text;
    std::optional<std::chrono::nanoseconds> after_base;  // nothing: refused
  } cases[] = {
      {"2026-03-01 10:00:00", std::chrono::nanoseconds{0}},
      {"2026-03-01T10:00:00Z", std::chrono::nanoseconds{0}},
      {"2026-03-01T11:00:00+01:00", std::chrono::nanoseconds{0}},
      {"2026-03-01 10:00:00 +0000 UTC", std::chrono::nanoseconds{0}},
      {"2026-03-01 10:00:00.5 +0000 UTC", std::chrono::milliseconds{500}},
      {"2026-03-01 10:00:00.000000001 +0000 UTC", std::chrono::nanoseconds{1}},
      {"2026-03-01 11:30:00 +0130 CET", std::chrono::nanoseconds{0}},
      {"2026-03-01 09:00:00 -0100 X", std::chrono::nanoseconds{0}},
      {"2026-03-01 10:00:00.5", std::chrono::milliseconds{500}},
      {"2026-03-01", std::nullopt},
      {"2026-13-01 10:00:00", std::nullopt},
      {"2026-03-01 10:00:00.", std::nullopt},
      {"2026-03-01 10:00:00.1234567890 +0000 UTC", std::nullopt},
      {"2026-03-01 10:00:00 UTC", std::nullopt},
      {"2026-03-01 10:00:00 +0000 ", std::nullopt},
      {"2026-03-01T10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseStoredTime(c.text);
    ASSERT_EQ(t.has_value(), c.after_base.has_value()) << c.text;
    // The assertion above has matched both sides, so c.after_base is set whenever t is.
    if (t) {
      EXPECT_EQ(*t - base, *c.after_base) << c.text;
    }
  }
}

}  // namespace
}  // namespace cv::pluginreg
