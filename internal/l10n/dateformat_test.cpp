/*
 * Checks date layouts, the short form for the present day and the readers of stored texts. Nearly
 * all times carry a fixed offset, so the results do not depend on the zone of the machine that
 * runs them. The default locale is shared by the process and steers the layout, so the fixture
 * resets it around each test.
 */
#include <gtest/gtest.h>

#include "internal/l10n/dateformat.h"
#include "internal/l10n/locale.h"

namespace cv::l10n {
namespace {

class Dates : public ::testing::Test {
 protected:
  // An empty default locale reads back as "en".
  void SetUp() override { SetDefaultLocale(""); }
  void TearDown() override { SetDefaultLocale(""); }
};

// The fields are the clock time at the given offset. The offset is used twice: to find the
// instant, and to write it again in the same zone.
ZonedTime At(int y, int mo, int d, int h, int mi, int offset = 0) {
  return ZonedTime::Fixed(FromCivil(CivilTime{y, mo, d, h, mi, 0, 0}, offset), offset);
}

// Separator and letter case make no difference, and a region falls back to its language, as
// "de-AT" does. "deu" is not "de", so it gets the slash form.
TEST_F(Dates, LayoutsPerLocale) {
  ZonedTime pi = At(2026, 3, 14, 21, 5);
  struct {
    const char* locale;
    const char* want;
  } cases[] = {
      {"en-US", "03/14/2026"}, {"en_us", "03/14/2026"}, {"EN-US", "03/14/2026"}, {"de-AT", "14.03.2026"},
      {"tr", "14.03.2026"},    {"nl", "14-03-2026"},    {"nl_BE", "14-03-2026"}, {"en-GB", "14/03/2026"},
      {"fr", "14/03/2026"},    {"deu", "14/03/2026"},   {"", "14/03/2026"},
      {"ar", "\u0661\u0664/\u0660\u0663/\u0662\u0660\u0662\u0666"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDate(pi, c.locale), c.want) << c.locale;
  EXPECT_EQ(FormatDateLatin(pi, "ar"), "14/03/2026");
}

TEST_F(Dates, ShopLocaleDecidesForABareLanguage) {
  ZonedTime pi = At(2026, 3, 14, 9, 0);
  SetDefaultLocale("en-US");
  EXPECT_EQ(FormatDate(pi, "en"), "03/14/2026");
  EXPECT_EQ(FormatDate(pi, "EN"), "03/14/2026");
  EXPECT_EQ(FormatDate(pi, ""), "03/14/2026");
  // A locale with a region of its own is not replaced by the shop's.
  EXPECT_EQ(FormatDate(pi, "en-GB"), "14/03/2026");
  EXPECT_EQ(FormatDate(pi, "de"), "14.03.2026");
  SetDefaultLocale("de-CH");
  EXPECT_EQ(FormatDate(pi, "de"), "14.03.2026");
  EXPECT_EQ(DateLocale("de"), "de-CH");
  EXPECT_EQ(DateLocale("fr"), "fr");
}

TEST_F(Dates, DateAndTime) {
  // The instant is 20:05 in UTC; the texts must show 21:05, the clock time at the offset.
  ZonedTime t = At(2026, 3, 14, 21, 5, 3600);
  EXPECT_EQ(FormatDateTime(t, "en-GB"), "14/03/2026 21:05");
  EXPECT_EQ(FormatDateTimeLatin(t, "fa"), "14/03/2026 21:05");
  EXPECT_EQ(FormatDateTime(t, "fa"),
            "\u06F1\u06F4/\u06F0\u06F3/\u06F2\u06F0\u06F2\u06F6 \u06F2\u06F1:\u06F0\u06F5");
  EXPECT_EQ(FormatDateTime(At(2026, 1, 2, 9, 5), "en-GB"), "02/01/2026 09:05");
}

TEST_F(Dates, ShortDateTime) {
  // 00:30 at +02:00 is still the evening before in UTC: the day is that of t's zone.
  ZonedTime t = At(2026, 3, 14, 0, 30, 7200);
  Time later_same_day = At(2026, 3, 14, 23, 10, 7200).time;
  EXPECT_EQ(FormatShortDateTime(t, later_same_day, "en-GB"), "00:30");
  EXPECT_EQ(FormatShortDateTime(t, later_same_day, "ar"), "\u0660\u0660:\u0663\u0660");
  // The next three lines each differ from t's day in another way: another year and day, the same
  // month and day a year later, and the very first minute of the next day.
  EXPECT_EQ(FormatShortDateTime(t, At(2027, 3, 15, 10, 0, 7200).time, "en-GB"), "14/03/2026 00:30");
  EXPECT_EQ(FormatShortDateTime(t, At(2027, 3, 14, 10, 0, 7200).time, "en-GB"), "14/03/2026 00:30");
  EXPECT_EQ(FormatShortDateTime(t, At(2026, 3, 15, 0, 0, 7200).time, "en-GB"), "14/03/2026 00:30");
}

TEST_F(Dates, StoredTexts) {
  auto with_offset = ParseStoredTime("2026-03-14T21:05:00+01:00");
  ASSERT_TRUE(with_offset);
  EXPECT_EQ(with_offset->offset_seconds, 3600);
  EXPECT_EQ(FormatDateTime(*with_offset, "en-GB"), "14/03/2026 21:05");  // in the zone the text states
  auto zulu = ParseStoredTime(" 2026-03-14T20:05:00.123Z ");
  ASSERT_TRUE(zulu);
  // 21:05 at +01:00 and 20:05 in UTC are one instant, so only the 123 milliseconds remain between
  // them.
  EXPECT_EQ(zulu->time, with_offset->time + std::chrono::milliseconds(123));
  auto spaced = ParseStoredTime("2026-03-14 20:05:00");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->offset_seconds, 0);
  EXPECT_EQ(spaced->time, with_offset->time);
  // A bare date must fail here, as the stored-text formatters only then try it as a date.
  EXPECT_FALSE(ParseStoredTime("2026-03-14"));
  EXPECT_FALSE(ParseStoredTime("2026-02-30 10:00:00"));
  EXPECT_FALSE(ParseStoredTime("14/03/2026 20:05"));
  auto date = ParseStoredDate(" 2026-03-14 ");
  ASSERT_TRUE(date);
  EXPECT_EQ(FormatDateTime(*date, "en-GB"), "14/03/2026 00:00");
  // Month 13 has the right length and shape, so it is the parser that refuses it.
  EXPECT_FALSE(ParseStoredDate("2026-13-01"));
  EXPECT_FALSE(ParseStoredDate("2026-03-14T00:00:00Z"));
}

}  // namespace
}  // namespace cv::l10n
