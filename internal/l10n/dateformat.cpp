/*
 * Turns instants into date and time texts for a locale, and reads stored time texts back into
 * instants. A formatter first converts the instant to clock fields with the offset it carries,
 * then lays them out in ASCII digits; the non-Latin variants swap in the locale's digits as a last
 * step over the finished text. The stored-text formatters try a full time first, then a bare date,
 * and otherwise return the text unchanged.
 */
#include "internal/l10n/dateformat.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"

namespace cv::l10n {

namespace {

// The locale goes through DateLocale before the layout is chosen, so a bare "en" is written month
// first when the shop's default is "en-US".
std::string DatePart(const CivilTime& c, std::string_view locale) {
  switch (dateLayout(DateLocale(locale))) {
    case DateLayout::kMonthDayYear:
      return fmt::format("{:02d}/{:02d}/{:04d}", c.month, c.day, c.year);
    case DateLayout::kDayDotMonthDotYear:
      return fmt::format("{:02d}.{:02d}.{:04d}", c.day, c.month, c.year);
    case DateLayout::kDayDashMonthDashYear:
      return fmt::format("{:02d}-{:02d}-{:04d}", c.day, c.month, c.year);
    // Leaves the switch for the return below it, so every path returns a text.
    case DateLayout::kDaySlashMonthSlashYear:
      break;
  }
  return fmt::format("{:02d}/{:02d}/{:04d}", c.day, c.month, c.year);
}

std::string TimePart(const CivilTime& c) { return fmt::format("{:02d}:{:02d}", c.hour, c.minute); }

CivilTime CivilOf(const ZonedTime& t) { return Civil(t.time, t.offset_seconds); }

}  // namespace

DateLayout dateLayout(std::string_view locale) {
  std::string norm = ToLowerASCII(locale);
  // "en_US", "en-us" and "EN-US" must all meet the one comparison below.
  for (char& ch : norm) {
    if (ch == '_') ch = '-';
  }
  if (norm == "en-us") return DateLayout::kMonthDayYear;
  std::string base = baseLang(locale);
  if (base == "de" || base == "tr") return DateLayout::kDayDotMonthDotYear;
  if (base == "nl") return DateLayout::kDayDashMonthDashYear;
  return DateLayout::kDaySlashMonthSlashYear;
}

std::string DateLocale(std::string_view locale) {
  std::string def = DefaultLocale();
  if (locale.empty()) return def;
  // With the default "de-CH", "de" becomes "de-CH", while "de-AT" names its own region and is
  // kept.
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
  // At() works out the offset anew for a local time, so both days are right even when the clocks
  // changed between the two instants.
  CivilTime b = CivilOf(t.At(now));
  if (a.year == b.year && a.month == b.month && a.day == b.day) return LocalizeDigits(TimePart(a), locale);
  return FormatDateTime(t, locale);
}

std::string FormatStoredDateTimeLatin(std::string_view text, std::string_view locale) {
  // Only the instant is kept; the offset stated in the text gives way to the process's local zone.
  if (auto t = ParseStoredTime(text)) return FormatDateTimeLatin(ZonedTime::Local(t->time), locale);
  // A date stays at midnight UTC and is not moved to local time, which west of UTC would show the
  // day before.
  if (auto d = ParseStoredDate(text)) return FormatDateLatin(*d, locale);
  return std::string(text);
}

std::string FormatStoredDateTime(std::string_view text, std::string_view locale) {
  if (auto t = ParseStoredTime(text)) return FormatDateTime(ZonedTime::Local(t->time), locale);
  if (auto d = ParseStoredDate(text)) return FormatDate(*d, locale);
  return std::string(text);
}

std::optional<ZonedTime> ParseStoredTime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (auto p = ParseRFC3339(s)) return ZonedTime::Fixed(p->time, p->offset_seconds);
  // "2026-03-14 20:05:00" is the same clock time in UTC.
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  // The length check above makes index 10 valid. Ranges are left to ParseRFC3339, so "2026-02-30
  // 10:00:00" comes back empty.
  std::string rfc(s);
  rfc[10] = 'T';
  if (auto p = ParseRFC3339(rfc + "Z")) return ZonedTime::UTC(p->time);
  return std::nullopt;
}

std::optional<ZonedTime> ParseStoredDate(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Ten characters exactly, so a full time text is never cut down to its date.
  if (s.size() != 10) return std::nullopt;
  if (auto p = ParseRFC3339(std::string(s) + "T00:00:00Z")) return ZonedTime::UTC(p->time);
  return std::nullopt;
}

}  // namespace cv::l10n
