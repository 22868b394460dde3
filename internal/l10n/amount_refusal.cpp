/*
 * Picks the money range error out of an error and fills the translated sentence with both bounds,
 * written by FormatMoney in the shop's active currency and the locale's digits.
 */
#include "internal/l10n/amount_refusal.h"

#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/money/amount_bound.h"

namespace cv::l10n {

std::optional<std::string> AmountRefusalText(std::string_view locale, const Error& e) {
  const auto* range = As<money::AmountOutOfRange>(e);
  if (!range) return std::nullopt;
  return TM(locale, "money.refusal.range", {{"min", msgfmt::Value::Other(FormatMoney(range->Min, locale))},
                                            {"max", msgfmt::Value::Other(FormatMoney(range->Max, locale))}});
}

}  // namespace cv::l10n
