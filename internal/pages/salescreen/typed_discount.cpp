#include "internal/pages/salescreen/typed_discount.h"

#include <limits>
#include <string>

#include "internal/base/text.h"
#include "internal/l10n/amount_refusal.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"
#include "internal/money/amount_bound.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/deps.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

const Error errDiscountUnreadable("invalid discount: not an amount");

Result<std::optional<int64_t>> readTypedDiscount(http::Request& r) {
  if (!r.form().Has(kTypedDiscountField)) return std::optional<int64_t>();
  const std::string typed(TrimSpace(r.FormValue(kTypedDiscountField)));
  if (typed.empty()) return std::optional<int64_t>(0);
  auto minor = l10n::ParseMoneyMajor(typed, l10n::ActiveCurrency().Decimals);
  if (!minor) return Fail(errDiscountUnreadable);
  return std::optional<int64_t>(*minor);
}

void refuseTypedDiscount(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view locale) {
  const int decimals = l10n::ActiveCurrency().Decimals;
  // A pasted page of text is not echoed whole.
  constexpr size_t kShownTyped = 24;
  const std::string typed(TrimSpace(r.FormValue(kTypedDiscountField)));
  std::string shown(CutUTF8(typed, kShownTyped));
  if (shown.size() < typed.size()) shown += "…";
  // Thirty pence, or thirty of a money without minor units.
  int64_t example = decimals <= 0 ? 30 : 3;
  for (int i = 1; i < decimals; ++i) example *= 10;
  pos::Basket b = deps.Engine->Basket();
  b.ToastLevel = "error";
  w.header().Set("HX-Retarget", "#basket");
  w.header().Set("HX-Reswap", "outerHTML");
  // An amount written right but beyond what the till takes is said as such,
  // not as something that is no amount.
  auto unbounded =
      money::ParseAmountMajor("discount", l10n::ASCIIDigits(typed), decimals, 0, std::numeric_limits<int64_t>::max());
  if (unbounded && *unbounded > money::kMaxAmountMinor) {
    if (auto beyond = l10n::AmountRefusalText(locale, money::AmountRefusal("discount"))) {
      b.ToastMessage = std::move(*beyond);
      return writeBasket(w, r, std::move(b), 400);
    }
  }
  // The text is said as typed: "-1" or "1000000000.01" is no number to group
  // or to write in the page's own digits.
  b.ToastMessage = l10n::TM(locale, "basket.discount_unreadable",
                            {{"typed", msgfmt::Value::Other(std::move(shown))},
                             {"example", msgfmt::Value(l10n::LocalizeDigits(
                                             l10n::FormatMajorPlain(example, decimals), locale))}});
  writeBasket(w, r, std::move(b), 400);
}

}  // namespace cv::pages::salescreen
