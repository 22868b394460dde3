/*
 * Builds the currency display choices for a page, and carries out two follow-ups to a change of
 * the shop's country. The phone number back-fill is handed to background work and outlives the
 * call, while the tax code update runs in the caller's thread under the state save lock. Both
 * follow-ups return without doing anything when there is no database, and both report failure only
 * through the log.
 */
#include "internal/pages/settingscreens/settings_support.h"

#include <chrono>

#include "internal/base/context.h"
#include "internal/countrytax/country_tax_codes.h"
#include "internal/customers/phone_e164_backfill.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/settings_common.h"

namespace cv::pages::settingscreens {

std::vector<currencyDisplayOption> currencyDisplayOptions(std::string_view current, std::string_view locale) {
  // A stored value such as "sideways" falls back to "auto", so one choice is selected whatever the
  // setting holds.
  std::string_view chosen = current == "symbol" || current == "code" ? current : std::string_view("auto");
  l10n::CurrencyInfo currency = l10n::ActiveCurrency();
  std::vector<currencyDisplayOption> out;
  for (std::string_view mode : {"auto", "symbol", "code"}) {
    std::string example = l10n::FormatMoneyWith(1250, locale, true, mode, currency);
    // Marks are added before the label is built, so Label and Example both carry them; without
    // them the right-to-left text around could reorder the amount and its currency.
    if (l10n::IsRTL(locale)) example = "\u2066" + example + "\u2069";
    std::string name = l10n::T(locale, fmt::format("settings.currency_display.{}", mode)).str();
    out.push_back({std::string(mode), fmt::format("{} ({})", name, example), example, mode == chosen});
  }
  return out;
}

void startCustomerPhoneE164BackfillForCountryChange(const Deps& deps) {
  // The task captures its own shared pointer rather than deps, which keeps the database alive
  // after this function has returned.
  std::shared_ptr<db::DB> database = deps.Db;
  if (!database) return;
  deps.AsyncWork.Go("pages.customerPhoneE164Backfill", [database] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
    auto n = customers::PhoneE164Backfill().Run(ctx, *database, 200);
    // Called before the result is looked at, so the early returns below cannot skip it.
    cancel();
    if (!n) {
      // A newer change of country has started its own back-fill.
      if (customers::PhoneBackfillEndedQuietly(n.error())) return;
      logging::L().Errorf("back-fill customers phone_e164 after country change: {}", n.error());
      return;
    }
    if (*n > 0) logging::L().Infof("re-normalised the phone numbers of {} customer(s) for the new shop country", *n);
  });
}

void followCountryTaxCodes(const Context& ctx, const Deps& deps, std::string_view country,
                           countrytax::ShopRate rate) {
  if (!deps.Db) return;
  // A state save meanwhile would write back the rate it read before this one.
  auto lock = lockStateSaves();
  auto out = countrytax::FollowCountry(ctx, *deps.Db, country, rate);
  if (!out) return logging::L().Errorf("settings: the tax codes after the country change: {}", out.error());
  logging::L().Infof("settings: tax codes for country {}: {}", country, countrytax::OutcomeText(out->What));
  // Still under the lock taken above. The test is for the presence of a rate, so a rate of 0 is
  // applied too, and no rate leaves the running one as it was.
  if (out->ShopRateBP) deps.UpdateState([bp = *out->ShopRateBP](RuntimeState& s) { s.TaxRateBP = bp; });
}

}  // namespace cv::pages::settingscreens
