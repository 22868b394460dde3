/*
 * Checks ValidItemColor with the empty string, the first and last palette codes, and near misses:
 * a key name, upper case, a missing digit, an unlisted colour and stray spaces.
 */
#include "internal/catalogtypes/item_color.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::catalogtypes {
namespace {

TEST(ValidItemColor, AcceptsOnlyThePaletteInLowerCase) {
  struct Case {
    std::string color;
    bool valid;
  } cases[] = {
      {"", true},          {"#0f172a", true},  {"#57534e", true}, {"slate", false},
      {"#0F172A", false},  {"#0f172", false},  {"#000000", false}, {" #0f172a", false},
      {"#0f172a ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidItemColor(c.color), c.valid) << "\"" << c.color << "\"";
}

}  // namespace
}  // namespace cv::catalogtypes
