#include "internal/l10n/weight.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"

namespace cv::l10n {

namespace {

// The number is written already: the texts take it as it is, in the digits
// it has.
std::string withUnit(std::string_view locale, const std::string& number) {
  return Tf(locale, "unit.kg_amount", number);
}

}  // namespace

std::string FormatKgLatin(std::string_view locale, double kg) {
  if (!std::isfinite(kg)) return {};
  return withUnit(locale, formatGrouped(fmt::format("{:.3f}", kg), locale));
}

std::string FormatKg(std::string_view locale, double kg) {
  if (!std::isfinite(kg)) return {};
  return withUnit(locale, FormatDecimal(fmt::format("{:.3f}", kg), locale));
}

std::string PerKg(std::string_view locale, std::string_view price) {
  return Tf(locale, "unit.price_per_kg", std::string(price));
}

}  // namespace cv::l10n
