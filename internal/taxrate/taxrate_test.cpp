/*
 * Runs both conversions over tables of inputs and expected results, printing the input of a row
 * that fails.
 */
#include <gtest/gtest.h>

#include "internal/taxrate/taxrate.h"

namespace cv::taxrate {
namespace {

TEST(ParsePercent, Table) {
  struct Case {
    const char* in;
    bool ok;
    int64_t bp;
  } cases[] = {
      {"20", true, 2000},   {"20,5", true, 2050}, {"7.25", true, 725},  {"0", true, 0},     {"100", true, 10000},
      {"5.", true, 500},    {"007", true, 700},   {" 12.5 ", true, 1250},
      {"100.01", false, 0}, {"1000", false, 0},   {".5", false, 0},     {"7.255", false, 0}, {"-5", false, 0},
      {"abc", false, 0},    {"", false, 0},       {"1,2.3", false, 0},  {"0001000", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that no row expects, so an accepted text that left bp unwritten would
    // show.
    int64_t bp = -1;
    EXPECT_EQ(ParsePercent(c.in, bp), c.ok) << c.in;
    // For a refused text just the return value is checked, not what bp holds.
    if (c.ok) {
      EXPECT_EQ(bp, c.bp) << c.in;
    }
  }
}

TEST(FormatPercent, Table) {
  struct Case {
    int64_t bp;
    const char* want;
  } cases[] = {{2000, "20"}, {2050, "20.5"}, {725, "7.25"}, {5, "0.05"},
               {0, "0"},     {-725, "-7.25"}, {-500, "-5"}, {10000, "100"}};
  for (const auto& c : cases) EXPECT_EQ(FormatPercent(c.bp), c.want) << c.bp;
}

}  // namespace
}  // namespace cv::taxrate
