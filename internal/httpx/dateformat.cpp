/*
 * Writes dates and times in the numeric layout of a locale and reads stored ones back. Formatting
 * turns a ZonedTime into calendar fields with its own offset and picks the layout through
 * DateLocale and dateLayout; the functions without Latin in their name then pass the text through
 * LocalizeDigits as the last step. Parsing gives an empty optional for text that fits no accepted
 * form. No state is kept here, but the default locale is asked for on each call, so the output can
 * change with it.
 */
#include "internal/httpx/dateformat.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/httpx/locale.h"
#include "internal/httpx/numbers.h"

namespace cv::httpx {

namespace {

std::string DatePart(const CivilTime& c, std::string_view locale) {
  // The layout follows the resolved locale: a plain "en" is written month first when the default
  // is "en-US" and day first when it is "en-GB".
  switch (dateLayout(DateLocale(locale))) {
    case DateLayout::kMonthDayYear:
      return fmt::format("{:02d}/{:02d}/{:04d}", c.month, c.day, c.year);
    case DateLayout::kDayDotMonthDotYear:
      return fmt::format("{:02d}.{:02d}.{:04d}", c.day, c.month, c.year);
    case DateLayout::kDayDashMonthDashYear:
      return fmt::format("{:02d}-{:02d}-{:04d}", c.day, c.month, c.year);
    case DateLayout::kDaySlashMonthSlashYear:
      break;
  }
  return fmt::format("{:02d}/{:02d}/{:04d}", c.day, c.month, c.year);
}

std::string TimePart(const CivilTime& c) { return fmt::format("{:02d}:{:02d}", c.hour, c.minute); }

CivilTime CivilOf(const ZonedTime& t) { return Civil(t.time, t.offset_seconds); }

// Sets out only when all n characters are ASCII digits, so signs and blanks fail. Callers read at
// most four digits, which keeps the int from overflowing.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool ReadDate(std::string_view s, CivilTime& c) {
  // The length test comes first because s[4] and s[7] are read unchecked. Anything after the tenth
  // character is ignored here, so callers must check the full length themselves.
  if (s.size() < 10 || !Digits(s, 0, 4, c.year) || s[4] != '-' || !Digits(s, 5, 2, c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, c.day)) {
    return false;
  }
  using namespace std::chrono;
  if (c.month < 1 || c.month > 12 || c.day < 1) return false;
  // Checks the day against the length of the month, leap years included: 2024-02-29 passes and
  // 2023-02-29 does not.
  return (year{c.year} / month{static_cast<unsigned>(c.month)} / day{static_cast<unsigned>(c.day)}).ok();
}

}  // namespace

DateLayout dateLayout(std::string_view locale) {
  std::string norm = ToLowerASCII(locale);
  for (char& ch : norm) {
    if (ch == '_') ch = '-';
  }
  // Month first needs this exact tag, in any case and with either separator. "en" alone and
  // "en-gb" fall through to the day-first slash layout at the end.
  if (norm == "en-us") return DateLayout::kMonthDayYear;
  std::string base = baseLang(locale);
  if (base == "de" || base == "tr") return DateLayout::kDayDotMonthDotYear;
  if (base == "nl") return DateLayout::kDayDashMonthDashYear;
  return DateLayout::kDaySlashMonthSlashYear;
}

std::string DateLocale(std::string_view locale) {
  std::string def = DefaultLocale();
  if (locale.empty()) return def;
  // A bare language takes on the default's region when the languages match: "de" becomes "de-AT"
  // under that default. A tag with a region, or in another language, stays as given.
  if (locale.find_first_of("-_") == std::string_view::npos && EqualFoldASCII(locale, baseLang(def))) return def;
  return std::string(locale);
}

std::string FormatDateLatin(const ZonedTime& t, std::string_view locale) { return DatePart(CivilOf(t), locale); }

std::string FormatDate(const ZonedTime& t, std::string_view locale) {
  return LocalizeDigits(FormatDateLatin(t, locale), locale);
}

std::string FormatDateTimeLatin(const ZonedTime& t, std::string_view locale) {
  CivilTime c = CivilOf(t);
  return DatePart(c, locale) + " " + TimePart(c);
}

std::string FormatDateTime(const ZonedTime& t, std::string_view locale) {
  return LocalizeDigits(FormatDateTimeLatin(t, locale), locale);
}

std::string FormatShortDateTime(const ZonedTime& t, Time now, std::string_view locale) {
  CivilTime a = CivilOf(t);
  CivilTime b = CivilOf(t.At(now));
  // Compares calendar days, not elapsed time: at 00:05 a time of 23:55 the evening before is still
  // shown with its date.
  if (a.year == b.year && a.month == b.month && a.day == b.day) return LocalizeDigits(TimePart(a), locale);
  return FormatDateTime(t, locale);
}

std::optional<ZonedTime> ParseStoredTime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // RFC 3339 text brings its own offset, which is kept. The plain form below carries none and is
  // read as UTC.
  if (auto p = ParseRFC3339(s)) return ZonedTime::Fixed(p->time, p->offset_seconds);
  CivilTime c{};
  // Testing the size first keeps the fixed indexes in range. Seconds stop at 59, so a leap second
  // written as 60 is refused.
  if (s.size() != 19 || !ReadDate(s, c) || s[10] != ' ' || !Digits(s, 11, 2, c.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, c.minute) || s[16] != ':' || !Digits(s, 17, 2, c.second) || c.hour > 23 || c.minute > 59 ||
      c.second > 59) {
    return std::nullopt;
  }
  return ZonedTime::UTC(FromCivil(c, 0));
}

std::optional<ZonedTime> ParseStoredDate(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Hour, minute and second stay zero from this initialiser, so the result is midnight UTC.
  CivilTime c{};
  if (s.size() != 10 || !ReadDate(s, c)) return std::nullopt;
  return ZonedTime::UTC(FromCivil(c, 0));
}

}  // namespace cv::httpx
