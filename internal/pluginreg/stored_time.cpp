/*
 * Holds the helpers the repositories share for naming the failed operation and for times stored as
 * text. New times are written in RFC 3339 form, while parseStoredTime also accepts a form with a
 * space between date and time and returns nothing for text that fits neither.
 */
#include <cctype>

#include "internal/clock/clock.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

namespace {

// Reads exactly n digits and refuses to run past the end. On failure out may hold a partial
// number, so callers must drop it.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Error opError(const Error& cause, std::string_view op) { return Wrap(cause, fmt::format("plugin.{}", op)); }

std::string nowText() { return FormatRFC3339UTC(clock::Now()); }

std::optional<Time> parseStoredTime(std::string_view s) {
  // The character after the date picks the format; once it is a 'T', the second form is not tried.
  if (s.size() > 10 && s[10] == 'T') {
    auto p = ParseRFC3339(s);
    if (!p) return std::nullopt;
    return p->time;
  }
  // "YYYY-MM-DD HH:MM:SS[.fraction][ +hhmm ZONE]"
  CivilTime c{};
  // The length is tested first, which makes the fixed positions after it valid to read.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!digits(s, 0, 4, c.year) || !digits(s, 5, 2, c.month) || !digits(s, 8, 2, c.day) || !digits(s, 11, 2, c.hour) ||
      !digits(s, 14, 2, c.minute) || !digits(s, 17, 2, c.second)) {
    return std::nullopt;
  }
  // Second 60 is let through, as a leap second is written.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 60) {
    return std::nullopt;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit is worth 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000. A tenth digit
    // is refused.
    int64_t scale = 100000000;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (i - start >= 9) return std::nullopt;
      c.nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // A text without an offset is taken as UTC.
  int offset = 0;
  if (i < s.size()) {
    // " +0000 UTC": the offset decides; the zone name is only a label.
    if (s.size() < i + 6 || s[i] != ' ' || (s[i + 1] != '+' && s[i + 1] != '-')) return std::nullopt;
    int hh = 0, mm = 0;
    if (!digits(s, i + 2, 2, hh) || !digits(s, i + 4, 2, mm) || hh > 23 || mm > 59) return std::nullopt;
    // " -0330" gives -(3 * 3600 + 30 * 60) = -12,600 seconds.
    offset = (hh * 3600 + mm * 60) * (s[i + 1] == '-' ? -1 : 1);
    i += 6;
    if (i < s.size()) {
      // A space with no name after it is refused.
      if (s[i] != ' ' || i + 1 >= s.size()) return std::nullopt;
      for (size_t k = i + 1; k < s.size(); ++k) {
        if (!std::isalnum(static_cast<unsigned char>(s[k])) && s[k] != '+' && s[k] != '-' && s[k] != '/' &&
            s[k] != '_') {
          return std::nullopt;
        }
      }
    }
  }
  return FromCivil(c, offset);
}

}  // namespace cv::pluginreg
