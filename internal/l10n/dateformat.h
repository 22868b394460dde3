#pragma once
// Calendar dates and times of day as a locale writes them (03/14/2026 in
// "en-US", 14.03.2026 in German and Turkish, 14-03-2026 in Dutch, 14/03/2026
// elsewhere; 24-hour "21:05"), and the readers of stored time texts. A time is
// written in the zone it carries; callers convert to local time first.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace cv::l10n {

// A point in time with the zone it is written in: the process's local zone
// (its offset then follows the zone's rules at each instant) or a fixed offset.
struct ZonedTime {
  Time time;
  int offset_seconds = 0;
  bool local = false;

  static ZonedTime Local(Time t) { return ZonedTime{t, LocalOffsetSeconds(t), true}; }
  static ZonedTime UTC(Time t) { return ZonedTime{t, 0, false}; }
  static ZonedTime Fixed(Time t, int offset_seconds) { return ZonedTime{t, offset_seconds, false}; }
  // Another instant in the same zone.
  ZonedTime At(Time other) const { return local ? Local(other) : Fixed(other, offset_seconds); }
};

enum class DateLayout { kMonthDayYear, kDayDotMonthDotYear, kDayDashMonthDashYear, kDaySlashMonthSlashYear };
DateLayout dateLayout(std::string_view locale);

// The locale whose date form applies: the shop's default locale for an empty
// locale, or for a bare language equal to the default locale's language (an
// "en" page of an "en-US" shop writes month/day/year); otherwise the locale.
std::string DateLocale(std::string_view locale);

std::string FormatDate(const ZonedTime& t, std::string_view locale);
std::string FormatDateLatin(const ZonedTime& t, std::string_view locale);
std::string FormatDateTime(const ZonedTime& t, std::string_view locale);
std::string FormatDateTimeLatin(const ZonedTime& t, std::string_view locale);
// The time of day alone when t falls on the present day (in t's zone), else
// the date and time.
std::string FormatShortDateTime(const ZonedTime& t, Time now, std::string_view locale);

// A stored time (or date) as a person reads it: the process's local time in
// the locale's date and time form; a text that reads as neither comes back
// as it is. The Latin form keeps ASCII digits, for paper.
std::string FormatStoredDateTime(std::string_view text, std::string_view locale);
std::string FormatStoredDateTimeLatin(std::string_view text, std::string_view locale);

// A stored time: RFC 3339, or "YYYY-MM-DD HH:MM:SS" read as UTC; surrounding
// spaces ignored. The result keeps the offset the text states.
std::optional<ZonedTime> ParseStoredTime(std::string_view text);
// A stored date "YYYY-MM-DD", midnight UTC.
std::optional<ZonedTime> ParseStoredDate(std::string_view text);

}  // namespace cv::l10n
