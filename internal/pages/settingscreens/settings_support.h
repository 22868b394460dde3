#pragma once
// What the settings routes and the first-run wizard share beyond the
// settings route conventions: the currency display choices with a live
// example, and the customers' phone numbers and the starting tax codes after
// a change of country.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/countrytax/country_tax_codes.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {

// One choice of the currency display setting with a live example.
struct currencyDisplayOption {
  std::string Value;  // "auto", "symbol" or "code"
  std::string Label;  // "<name> (<example>)"
  std::string Example;
  bool Selected = false;
};
// The three choices in the locale, the current one selected ("auto" when the
// value is none of them); examples of 12.50 in the shop currency, isolated
// left to right on right-to-left pages.
std::vector<currencyDisplayOption> currencyDisplayOptions(std::string_view current, std::string_view locale);

// After the shop's country changed: the customers' phone numbers are put in
// the new country's international form by one background task of the page
// layer's work, within 2 minutes. Returns at once.
void startCustomerPhoneE164BackfillForCountryChange(const Deps& deps);

// After the shop's country changed on a till of its own: the tax codes the
// shop starts with take the new country's rates and names while it has not
// sold, and so does the shop's own rate unless the change chose one
// (countrytax::FollowCountry); a rate set is put into the running state at
// once, the sale engines' settings are the caller's to re-apply. A failure is
// logged; the country stands.
void followCountryTaxCodes(const Context& ctx, const Deps& deps, std::string_view country,
                           countrytax::ShopRate rate = countrytax::ShopRate::kFollow);

// The country's default locale when the shop never confirmed a language of
// its own, the default may be preset and it differs from current; else "".
std::string derivedLocaleFor(const Context& ctx, const Deps& deps, std::string_view country,
                             std::string_view current);

// The code a main till answers for a refusal of config::CheckStoreName.
std::string_view syncStoreNameRefusalCode(const Error& err);

// The main till's side of shop settings saved on another till: POST
// "/api/sync/settings/apply". rederive brings the runtime state in line after
// every accepted write.
void registerSyncSettings(auth::Router& router, const Deps& deps, std::function<void(const Context&)> rederive);

}  // namespace cv::pages::settingscreens
