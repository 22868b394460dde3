#include <gtest/gtest.h>

#include <cmath>

#include "internal/l10n/numbers.h"

namespace cv::l10n {
namespace {

// Arabic-Indic and Extended Arabic-Indic digits, with the Arabic separators.
constexpr const char* kArThree = "\u0663";
constexpr const char* kFa1234_5 = "\u06F1\u066C\u06F2\u06F3\u06F4\u066B\u06F5";

TEST(LocaleNumbers, FormatDecimal) {
  struct {
    const char* number;
    const char* locale;
    const char* want;
  } cases[] = {
      {"1234.5", "de", "1.234,5"},   {"1234.5", "fr", "1 234,5"},     {"1234.5", "en", "1,234.5"},
      {"1234.5", "pt-BR", "1 234,5"}, {"1234567", "tr-TR", "1.234.567"}, {"3", "ar", kArThree},
      {"1234.5", "fa", kFa1234_5},   {"1234.5", "ckb", "1,234.5"},    {"1234.5", "", "1,234.5"},
      {"-1234567.89", "en-IN", "-12,34,567.89"}, {"-1234567.89", "en_IN", "-1,234,567.89"},
      {"123", "en", "123"},          {"-0.5", "de", "-0,5"},          {"1234.5", "DE-at", "1.234,5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDecimal(c.number, c.locale), c.want) << c.number << " " << c.locale;
}

TEST(LocaleNumbers, Grouping) {
  EXPECT_EQ(groupThousands("1234567", ','), "1,234,567");
  EXPECT_EQ(groupThousands("123456", ','), "123,456");
  EXPECT_EQ(groupThousands("999", ','), "999");
  EXPECT_EQ(groupIndianStyle("12345678", ','), "1,23,45,678");
  EXPECT_EQ(groupIndianStyle("123456", ','), "1,23,456");
  EXPECT_EQ(groupIndianStyle("1234", ','), "1,234");
  EXPECT_EQ(groupIndianStyle("123", ','), "123");
  EXPECT_TRUE(indianGrouping("UR-pk"));
  EXPECT_FALSE(indianGrouping("ur_PK"));
}

TEST(LocaleNumbers, DigitSets) {
  EXPECT_EQ(localeDigits("ar-EG"), "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669");
  EXPECT_EQ(localeDigits("ur"), "\u06F0\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9");
  EXPECT_EQ(localeDigits("ps"), localeDigits("fa"));
  EXPECT_EQ(localeDigits("en"), "");
  EXPECT_EQ(localeDigits("arz"), "");  // three letters: no rule matches
  // Without a digit set the text stays as it is, commas and points included.
  EXPECT_EQ(LocalizeDigits("1,234.50 £", "en"), "1,234.50 £");
  EXPECT_EQ(LocalizeDigits("-£1,2.", "ar"), "-£\u0661\u066C\u0662\u066B");
}

TEST(LocaleNumbers, TypedDigitsReadBackAsASCII) {
  for (std::string_view locale : {"ar", "fa", "ur"}) {
    EXPECT_EQ(ASCIIDigits(LocalizeDigits("0123456789.5", locale)), "0123456789.5") << locale;
  }
  struct Case {
    std::string_view typed, want;
  } cases[] = {
      {"\u0661\u0662 x \u06F3", "12 x 3"},
      {"\u0661\u066C\u0662", "1\u066C2"},  // a group separator is no decimal mark and stays to be refused
      {"\u0633\u0644\u0627\u0645", "\u0633\u0644\u0627\u0645"},  // words stay words
      {"\uFF11", "\uFF11"},  // full-width digits are no shop language's own
      {"12\xD9", "12\xD9"},  // a cut-off character is left as it came
  };
  for (const Case& c : cases) EXPECT_EQ(ASCIIDigits(c.typed), c.want) << c.typed;
}

TEST(LocaleNumbers, Quantities) {
  struct {
    double q;
    const char* locale;
    const char* want;
  } cases[] = {
      {2, "en", "2"},          {0.1, "en", "0.1"}, {0.125, "en", "0.125"}, {1234.5, "fr", "1 234,5"},
      {1.5, "ar", "\u0661\u066B\u0665"}, {-1.25, "de", "-1,25"}, {1e21, "en", "1,000,000,000,000,000,000,000"},
      // Whole counts either side of the first group separator, in each digit set.
      {0, "en", "0"},          {-0.0, "en", "-0"}, {999, "tr", "999"},     {-999, "de", "-999"},
      {1000, "tr", "1.000"},   {-1000, "en", "-1,000"}, {999.5, "en", "999.5"},
      {12, "ar", "\u0661\u0662"}, {-7, "fa", "-\u06F7"}, {1000, "ar", "\u0661\u066C\u0660\u0660\u0660"},
      // A weight left of 1.235 kg after 0.5 is 0.735, to the gram, whatever
      // the binary fraction carries.
      {1.235 - 0.5, "en", "0.735"}, {0.1 + 0.2, "de", "0,3"}, {2.0004, "en", "2"}, {-0.0004, "en", "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatQty(c.locale, c.q), c.want) << c.q << " " << c.locale;
  EXPECT_EQ(FormatQtyLatin("ar", 1.5), "1.5");
  EXPECT_EQ(FormatQty("en", std::nan("")), "");
}

}  // namespace
}  // namespace cv::l10n
