/*
 * Converts tax percentages between typed text and whole basis points with integer arithmetic
 * alone, so neither direction goes through floating point.
 */
#include "internal/taxrate/taxrate.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace cv::taxrate {

namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool ParsePercent(std::string_view text, int64_t& bp) {
  bp = 0;
  std::string_view s = TrimSpace(text);
  std::string_view whole = s, frac;
  if (size_t mark = s.find_first_of(".,"); mark != std::string_view::npos) {
    whole = s.substr(0, mark);
    frac = s.substr(mark + 1);
  }
  if (whole.empty() || frac.size() > 2 || !AllDigits(whole) || !AllDigits(frac)) return false;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  // With leading zeros gone, "007" passes and "1000" does not, and five digits at most can't
  // overflow v.
  if (whole.size() > 3) return false;
  std::string digits(whole);
  digits += frac;
  // Pads the decimals to two places: "20,5" becomes the digits 2050.
  digits.append(2 - frac.size(), '0');
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (v > 10000) return false;
  bp = v;
  return true;
}

std::string FormatPercent(int64_t bp) {
  const char* sign = bp < 0 ? "-" : "";
  // Adding one before negating keeps the lowest int64_t from overflowing.
  uint64_t a = bp < 0 ? static_cast<uint64_t>(-(bp + 1)) + 1 : static_cast<uint64_t>(bp);
  if (a % 100 == 0) return fmt::format("{}{}", sign, a / 100);
  std::string out = fmt::format("{}.{:02d}", a / 100, a % 100);
  while (out.back() == '0') out.pop_back();
  return sign + out;
}

}  // namespace cv::taxrate
