/*
 * Checks the phone number functions against fixed inputs and expected outputs, with no shared
 * state between tests. Normalise runs through one table that mixes accepted and rejected texts,
 * while the matching keys and the country lookup have a test each.
 */
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/phonenumber/phonenumber.h"

namespace cv::phonenumber {
namespace {

// A national number loses its trunk prefix before the calling code goes on: "1 (415) 555-2671" for
// US has the digits 14155552671, drops the 1 and comes out as "+14155552671". Italy keeps its
// leading 0 because its trunk is empty.
TEST(Normalise, Table) {
  struct {
    const char* typed;
    const char* country;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"020 7946 0958", "GB", "+442079460958"},
      {"+44 (0)20 7946 0958", "GB", "+442079460958"},
      {"0044 20 7946 0958", "GB", "+442079460958"},
      {"(020) 7946-0958", "GB", "+442079460958"},
      {"  +44 (0)20 7946 0958  ", "", "+442079460958"},  // international: no default country needed
      {"(415) 555-2671", "US", "+14155552671"},
      {"1 (415) 555-2671", "US", "+14155552671"},
      {"06 5555 1234", "it", "+390655551234"},  // no trunk prefix in Italy
      {"06 30 123 4567", "HU", "+36301234567"},
      {"8 (912) 345-67-89", "RU", "+79123456789"},
      {"0532 123 45 67", "TR", "+905321234567"},
      {"+44 (0)20 (0)7946 0958", "GB", "+4420079460958"},  // only the first "(0)" goes
      {"(0)20 7946 0958", "GB", "+442079460958"},    // national: brackets skipped, the 0 is the trunk
      {"020 7946 O958", "GB", nullptr},
      {"020/7946/0958", "GB", nullptr},
      {"020 7946 0958\n", "GB", nullptr},
      {"020\t7946 0958", "GB", nullptr},
      {"++44 20 7946 0958", "GB", nullptr},
      {"44+20 7946 0958", "GB", nullptr},
      {"+0 20 7946 0958", "GB", nullptr},
      {"020 7946 0958", "", nullptr},
      {"020 7946 0958", "UK", nullptr},
      {"", "GB", nullptr},
      {"+1234567", "GB", nullptr},           // 7 digits
      {"+12345678", "GB", "+12345678"},      // 8 digits
      {"+123456789012345", "GB", "+123456789012345"},
      {"+1234567890123456", "GB", nullptr},  // 16 digits
      {"\u0660\u0665\u0660 123 4567", "AE", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Normalise(c.typed, c.country);
    if (!c.want) {
      EXPECT_FALSE(got) << Quote(c.typed) << " gave " << got.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result and an empty
      // optional must not get there.
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, c.want) << c.typed;
    }
  }
}

TEST(Keys, DigitsAndTrailingKey) {
  // The 0 in brackets counts as a digit here, unlike in Normalise, and the Arabic-Indic digit at
  // the end is dropped.
  EXPECT_EQ(Digits("+44 (0)20-7946 0958x\u0661"), "4402079460958");
  EXPECT_EQ(TrailingKey("12345"), "");
  EXPECT_EQ(TrailingKey("123-456"), "123456");
  // Twelve digits, 442070123456, are cut to the last nine.
  EXPECT_EQ(TrailingKey("+442070123456"), "070123456");
}

TEST(Lookup, CountryTable) {
  // Lower case and surrounding spaces are accepted by the lookup itself.
  auto gb = Lookup(" gb ");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->ISO, "GB");
  EXPECT_EQ(gb->CallingCode, "44");
  EXPECT_EQ(gb->Trunk, "0");
  EXPECT_FALSE(Lookup("UK"));
  EXPECT_FALSE(Lookup(""));
  EXPECT_EQ(Lookup("VA")->CallingCode, "39");
  EXPECT_EQ(Lookup("MH")->Trunk, "1");
  EXPECT_EQ(Lookup("HU")->Trunk, "06");
  EXPECT_EQ(Lookup("DK")->Trunk, "");
  EXPECT_EQ(Lookup("XK")->CallingCode, "383");
}

}  // namespace
}  // namespace cv::phonenumber
