#pragma once
// Points in time and their RFC 3339 texts. Times are system_clock points
// (nanoseconds); the local offset comes from the process's time zone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline Time ToTime(std::chrono::system_clock::time_point tp) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(tp);
}

// Offset of local time from UTC at t, in seconds.
int LocalOffsetSeconds(Time t);

// "2026-03-14T21:05:00Z" (UTC, whole seconds).
std::string FormatRFC3339UTC(Time t);
// "2026-03-14T21:05:00+01:00" in local time, whole seconds; "Z" for a zero offset.
std::string FormatRFC3339Local(Time t);
// With an explicit offset in seconds.
std::string FormatRFC3339(Time t, int offset_seconds);
// Like FormatRFC3339 with fractional seconds, trailing zeros removed (Go's RFC3339Nano).
std::string FormatRFC3339Nano(Time t, int offset_seconds);

struct ParsedTime {
  Time time;
  int offset_seconds = 0;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". Nothing else.
std::optional<ParsedTime> ParseRFC3339(std::string_view s);

// Whether year-month-day names a day of the proleptic Gregorian calendar
// (29 February in leap years only), years -32767 to 32767.
bool ValidDate(int year, int month, int day);

// "YYYY-MM-DD" (a four-digit year) naming a day that exists; none for anything else.
std::optional<std::chrono::year_month_day> ParseDate(std::string_view s);

// Calendar fields of t at the given offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};
CivilTime Civil(Time t, int offset_seconds);
// The instant of a civil time at the given offset (fields may be out of range; they normalise).
Time FromCivil(const CivilTime& c, int offset_seconds);

}  // namespace cv
