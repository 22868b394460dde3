/*
 * Builds a percent from a number text: the sign is set aside, the number is written for the
 * locale, the affix is added and digits are made native if asked. Basis points are first turned
 * into such a text.
 */
#include "internal/l10n/percent.h"

#include <fmt/format.h>

#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"

namespace cv::l10n {

namespace {

std::string TwoDecimals(int64_t bp) {
  // Negating as unsigned also works for the smallest int64_t. The sign is written separately
  // because -5 / 100 is 0 and would lose it; this gives "-0.05".
  uint64_t a = bp < 0 ? uint64_t(0) - static_cast<uint64_t>(bp) : static_cast<uint64_t>(bp);
  return fmt::format("{}{}.{:02d}", bp < 0 ? "-" : "", a / 100, a % 100);
}

}  // namespace

PercentAffix percentAffix(std::string_view locale, bool native_digits) {
  std::string base = baseLang(locale);
  if (base == "ar" || base == "fa" || base == "ps" || base == "ur") return {"", native_digits ? "\u066A" : "%"};
  if (base == "de" || base == "es") return {"", native_digits ? "\u00A0%" : " %"};
  if (base == "fr") return {"", native_digits ? "\u202F%" : " %"};
  if (base == "tr") return {"%", ""};
  return {"", "%"};
}

std::string formatPercent(std::string_view number, std::string_view locale, bool native_digits) {
  bool negative = !number.empty() && number.front() == '-';
  if (negative) number.remove_prefix(1);
  PercentAffix affix = percentAffix(locale, native_digits);
  std::string out(affix.prefix);
  out += LocalizeMajor(number, locale);
  out += affix.suffix;
  if (native_digits) out = LocalizeDigits(out, locale);
  // The minus goes outside the prefix, so Turkish gives "-%7,50".
  return negative ? "-" + out : out;
}

std::string FormatPercentBP(int64_t bp, std::string_view locale) {
  return formatPercent(TwoDecimals(bp), locale, false);
}

std::string FormatPercentBPDisplay(int64_t bp, std::string_view locale) {
  return formatPercent(TwoDecimals(bp), locale, true);
}

std::string FormatPercentDisplay(std::string_view number, std::string_view locale) {
  return formatPercent(number, locale, true);
}

}  // namespace cv::l10n
