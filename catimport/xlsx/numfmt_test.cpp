/*
 * Runs FormatNumber through a table of value, format code and expected text, then checks
 * PlainDecimal on a few fixed values. The loop passes false for date1904, so the 1904 date system
 * gets its own check after it, as does a code looked up by built-in id. The cases share no state
 * and can be added or reordered freely.
 */
#include "catimport/xlsx/numfmt.h"

#include <gtest/gtest.h>

namespace cv::xlsx {
namespace {

// Serials count days, so 45000.75 is 18:00 and 1.5 under [h] is 36 hours. Serials 60 and 61 pin
// the 1900 system's 29 February, a day the real calendar lacks.
TEST(FormatNumber, AsSpreadsheetsShowIt) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  } cases[] = {
      {2.5, "", "2.5"},
      {5012345678900, "", "5012345678900"},  // General never switches to an exponent
      {0.1 + 0.2, "General", "0.3"},
      {1e20, "", "100000000000000000000"},
      {2.5, "0", "3"},  // halves away from zero
      {-2.5, "0", "-3"},
      {2.675, "0.00", "2.68"},  // rounded as a 15-digit decimal, not as the binary value
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {1234.5, "#,##0", "1,235"},
      {0.5, "#.##", ".5"},
      {1, "0.##", "1."},
      {1.5, "0.0#", "1.5"},
      {1.25, "0.0#", "1.25"},
      {7, "000", "007"},
      {2.5, "\"£\"#,##0.00", "£2.50"},
      {2.5, "[$€-407] #,##0.00", "€ 2.50"},
      {-2.5, "#,##0.00;(#,##0.00)", "(2.50)"},
      {-2.5, "#,##0.00;[Red]-#,##0.00", "-2.50"},
      {0, "0.00;-0.00;\"zero\"", "zero"},
      {12, "0.0 \"kg\"", "12.0 kg"},
      {0.125, "0%", "13%"},
      {0.125, "0.0%", "12.5%"},
      {1234567, "#,##0,\"k\"", "1,235k"},
      {12345, "0.00E+00", "1.23E+04"},
      {0.00012, "0.00E+00", "1.20E-04"},
      {5551234, "000-0000", "555-1234"},
      {5, ";;;", ""},
      {3.14, "@", "3.14"},
      {45000, "yyyy-mm-dd", "2023-03-15"},
      {45000.75, "d/m/yyyy h:mm", "15/3/2023 18:00"},
      {45000.75, "h:mm AM/PM", "6:00 PM"},
      {45000.5, "dddd d mmmm yy", "Wednesday 15 March 23"},
      {1.5, "[h]:mm", "36:00"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {60, "yyyy-mm-dd", "1900-02-29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.v, c.code, false), c.want) << c.v << " under " << c.code;
  }
  // Serial 0 is the first day of the 1904 system.
  EXPECT_EQ(FormatNumber(0, "yyyy-mm-dd", true), "1904-01-01");
  EXPECT_EQ(FormatNumber(14, BuiltinNumberFormat(4), false), "14.00");
}

TEST(PlainDecimal, ShortestWithoutExponent) {
  EXPECT_EQ(PlainDecimal(2.5e-3), "0.0025");
  EXPECT_EQ(PlainDecimal(1e20), "100000000000000000000");
  EXPECT_EQ(PlainDecimal(0.1), "0.1");
  EXPECT_EQ(PlainDecimal(-1234.5), "-1234.5");
}

}  // namespace
}  // namespace cv::xlsx
