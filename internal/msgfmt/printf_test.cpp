/*
 * Runs Sprintf over two tables, one of formats with the exact text expected and one of formats
 * that must yield an error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/msgfmt/printf.h"

namespace cv::msgfmt {
namespace {

TEST(Sprintf, FillsCheckedDirectives) {
  // 1.005 is stored as a double slightly below that value, so two decimals give 1.00, not 1.01.
  // Zero padding goes between sign and digits: -42 at width 5 becomes -0042.
  struct {
    const char* format;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"Confirm changes (%s)", {"3"}, "Confirm changes (3)"},
      {"%d items, %s", {int64_t{12}, "ok"}, "12 items, ok"},
      {"%v and %v", {true, 2.5}, "true and 2.5"},
      {"%q", {"a\"b"}, "\"a\\\"b\""},
      {"100%%", {}, "100%"},
      {"%5d|%-5d|%05d", {int64_t{-42}, int64_t{7}, int64_t{-42}}, "  -42|7    |-0042"},
      {"%.2f %f", {1.005, int64_t{3}}, "1.00 3.000000"},
      {"%x %X %#x", {int64_t{255}, int64_t{255}, int64_t{255}}, "ff FF 0xff"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%[2]s before %[1]s", {"a", "b"}, "b before a"},
      {"%t", {false}, "false"},
      {"%c", {int64_t{0x20AC}}, "\xE2\x82\xAC"},
      {"%+d", {int64_t{5}}, "+5"},
      {"%6s|", {"é"}, "     é|"},  // width counts characters, not bytes
  };
  for (const auto& c : cases) {
    auto r = Sprintf(c.format, c.args);
    // Ends the test at the first error, since *r below needs a value.
    ASSERT_TRUE(r.has_value()) << c.format << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.format;
  }
}

// A stored text can never take the process down: every mismatch is an error.
TEST(Sprintf, RefusesTextsThatDoNotFitTheirArguments) {
  // Indexes count from 1, so with one argument both %[0]s and %[3]s miss. 1.5 is not truncated for
  // %d, and the text "true" is not taken as a boolean.
  struct {
    const char* format;
    std::vector<Value> args;
  } cases[] = {
      {"%s and %s", {"one"}},
      {"%d", {"text"}},
      {"%d", {1.5}},
      {"%s", {"a", "b"}},
      {"%n", {int64_t{1}}},
      {"%*d", {int64_t{5}, int64_t{1}}},
      {"%999999999d", {int64_t{1}}},
      {"%.99999s", {"x"}},
      {"%[3]s", {"a"}},
      {"%[0]s", {"a"}},
      {"%[x]s", {"a"}},
      {"trailing %", {}},
      {"%t", {"true"}},
      {"%é", {"a"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Sprintf(c.format, c.args).has_value()) << c.format;
}

}  // namespace
}  // namespace cv::msgfmt
