/*
 * Runs DefaultCharset over a table of currency and locale pairs, covering untidy input such as "
 * EUR " and "pt_BR", and the fall to "utf8" for another currency, an unlisted language or an empty
 * locale.
 */
#include <gtest/gtest.h>

#include "internal/print/default_charset.h"

namespace cv::print {
namespace {

TEST(DefaultCharset, Table) {
  struct Case {
    const char* currency;
    const char* locale;
    const char* want;
  } cases[] = {
      {"eur", "de-DE", "cp858"}, {" EUR ", "pt_BR", "cp858"}, {"EUR", "hr", "win1250"}, {"GBP", "hr", "utf8"},
      {"EUR", "tr", "win1254"},  {"USD", "en", "utf8"},       {"GBP", "el_GR", "win1253"}, {"EUR", "lv-LV", "win1257"},
      {"GBP", "en-GB", "cp858"}, {"EUR", "ar", "utf8"},       {"EUR", "", "utf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultCharset(c.currency, c.locale), c.want) << c.currency << " " << c.locale;
}

}  // namespace
}  // namespace cv::print
