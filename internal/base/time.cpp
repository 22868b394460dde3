/*
 * Turns instants counted in 64-bit nanoseconds into calendar fields and RFC 3339 texts, and reads
 * such texts back. The formatters go through Civil, which shifts an instant by an offset and
 * splits it; ParseRFC3339 goes the other way and checks the fields and the final range before it
 * builds a Time. Offsets are seconds east of UTC, added on the way to civil time and subtracted on
 * the way back. No state is kept here; the local offset is looked up afresh through localtime_r.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace cv {

using namespace std::chrono;

int LocalOffsetSeconds(Time t) {
  // Floored rather than cut toward zero: half a second before 1970 belongs to second -1, not to
  // second 0.
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

CivilTime Civil(Time t, int offset_seconds) {
  // In whole seconds and the nanoseconds past them, floored, so that no step
  // leaves the range of a Time's nanoseconds: its first and last instants
  // have a day that starts before the first or ends after the last.
  constexpr int64_t kNanosPerSecond = 1'000'000'000, kSecondsPerDay = 86'400;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond, nanos = ns % kNanosPerSecond;
  // Division cuts toward zero, so one nanosecond before 1970 gives secs 0 and nanos -1; the borrow
  // makes that secs -1 and nanos 999999999.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  secs += offset_seconds;
  int64_t day = secs / kSecondsPerDay, of_day = secs % kSecondsPerDay;
  // The same borrow for days: second -1 becomes day -1 with 86399 seconds gone, which is
  // 1969-12-31 23:59:59.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --day;
  }
  year_month_day ymd{sys_days(days(day))};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(of_day / 3600),
                   static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60), nanos};
}

Time FromCivil(const CivilTime& c, int offset_seconds) {
  // Normalise the month first so that year_month_day sees a valid month.
  int y = c.year, mo = c.month - 1;
  // Month 14 of 2025 has mo 13 and becomes February 2026. Month 0 has mo -1, which the division
  // leaves in the same year, so the step below moves it to December of the year before.
  y += mo / 12;
  mo %= 12;
  if (mo < 0) {
    mo += 12;
    --y;
  }
  sys_days base = sys_days(year{y} / month{static_cast<unsigned>(mo + 1)} / 1);
  // Days and clock fields are added as durations to the first of the month, so they carry by
  // themselves: day 0 is the last day of the month before. The sum is in nanoseconds and has to
  // lie within a Time's span.
  auto t = base + days(c.day - 1) + hours(c.hour) + minutes(c.minute) + seconds(c.second) + nanoseconds(c.nanos);
  return Time(duration_cast<nanoseconds>(t.time_since_epoch())) - seconds(offset_seconds);
}

namespace {

std::string OffsetText(int off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both parts divide as positive numbers: -5400 gives
  // "-01:30".
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}

// Writes v as exactly n decimal digits ending just before end.
void putDigits(char* end, int v, int n) {
  // Filled from the right, so short values get leading zeros (7 in two digits is "07"). v must not
  // be negative, or the remainders would be too.
  for (int i = 0; i < n; ++i, v /= 10) *--end = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatRFC3339(Time t, int offset_seconds) {
  auto c = Civil(t, offset_seconds);
  // Every stamp a row is written with passes here: the years of four digits
  // by hand, the same text as the general form below.
  if (c.year >= 0 && c.year <= 9999) {
    char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    // Each pointer is one past the last digit of its field, which leaves the separators already in
    // buf alone.
    putDigits(buf + 4, c.year, 4);
    putDigits(buf + 7, c.month, 2);
    putDigits(buf + 10, c.day, 2);
    putDigits(buf + 13, c.hour, 2);
    putDigits(buf + 16, c.minute, 2);
    putDigits(buf + 19, c.second, 2);
    std::string out;
    out.reserve(sizeof buf + 6);
    out.append(buf, sizeof buf);
    if (offset_seconds == 0) return out.append(1, 'Z');
    return out.append(OffsetText(offset_seconds));
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, OffsetText(offset_seconds));
}

std::string FormatRFC3339Nano(Time t, int offset_seconds) {
  auto c = Civil(t, offset_seconds);
  std::string frac;
  if (c.nanos != 0) {
    // Padded to nine digits before trimming, so that leading zeros survive: 5000000 nanoseconds
    // give ".005". The trim stops because at least one digit is not zero.
    frac = fmt::format(".{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, frac, OffsetText(offset_seconds));
}

std::string FormatRFC3339UTC(Time t) { return FormatRFC3339(t, 0); }

std::string FormatRFC3339Local(Time t) { return FormatRFC3339(t, LocalOffsetSeconds(t)); }

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any character is read, so callers may ask for a field that a short text does
  // not have. out is written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool ValidDate(int y, int m, int d) {
  // The ranges come first because the chrono types hold a month or day in a small unsigned value
  // that a larger number would not fit. ok() then refuses days such as 31 April.
  if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  return (year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}).ok();
}

std::optional<year_month_day> ParseDate(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || !ValidDate(y, m, d)) {
    return std::nullopt;
  }
  return year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)};
}

std::optional<ParsedTime> ParseRFC3339(std::string_view s) {
  CivilTime c{};
  // The shortest text is 19 characters and a "Z", hence 20; that test stands before the first
  // direct index into s.
  if (!Digits(s, 0, 4, c.year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, c.day) || s[10] != 'T' || !Digits(s, 11, 2, c.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, c.minute) || s[16] != ':' || !Digits(s, 17, 2, c.second)) {
    return std::nullopt;
  }
  if (!ValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t nanos = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so a long fraction is cut, not rounded, and
      // nanos cannot overflow.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    c.nanos = nanos;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. pos still stands on the sign here, so it
    // moves on only afterwards.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A Time counts nanoseconds in 64 bits: from 1677-09-21T00:12:43.145224192Z
  // to 2262-04-11T23:47:16.854775807Z. A text outside that span is no time
  // the till can hold, rather than one that wrapped round to another century.
  const sys_seconds secs = sys_days(year{c.year} / c.month / c.day) + hours(c.hour) + minutes(c.minute) +
                           seconds(c.second) - seconds(offset);
  // The year 9999 is about 2.5e11 seconds, or 2.5e20 nanoseconds, far beyond 64 bits; the product
  // is therefore formed in 128 bits and narrowed only after the range test.
  __int128 nanos = static_cast<__int128>(secs.time_since_epoch().count()) * 1'000'000'000 + c.nanos;
  if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return ParsedTime{Time(nanoseconds(static_cast<int64_t>(nanos))), offset};
}

}  // namespace cv
