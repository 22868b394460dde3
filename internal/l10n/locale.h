#pragma once
// The locale of a request and the shop's language lists. A request's locale
// comes from "?lang=" in the address, the guest's language on self-order
// pages, the browser's remembered choice in the "cv_lang" cookie, or the shop's
// default locale, in that order. The remembered choice carries the default
// locale and a generation number at the time it was made, so a change of the
// shop's language withdraws every earlier choice at once. The functions here
// read plain request values; the handler API passes them in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::l10n {

inline constexpr std::string_view kLocaleCookie = "cv_lang";
inline constexpr std::string_view kSelfOrderLocaleCookie = "cv_self_order_lang";
inline constexpr int kLocaleCookieMaxAgeSeconds = 31536000;

// What locale resolution reads of one request.
struct LocaleRequest {
  std::string_view path;
  std::optional<std::string_view> lang;             // the first "lang" query value
  std::optional<std::string_view> cv_lang;          // the first "cv_lang" cookie
  std::optional<std::string_view> self_order_lang;  // the first "cv_self_order_lang" cookie
};

struct ResolvedLocale {
  std::string locale;
  // The "cv_lang" value to remember when the address chose the language
  // (LocaleOverrideValue); empty when nothing is to be written.
  std::string cookie_value;
};

// Whether a "lang" value may be used: 1 to 35 ASCII letters, digits, "-" and
// "_". Any other value is ignored as if absent.
bool validLangValue(std::string_view lang);

// The request's locale, and the cookie value to write when "lang" chose it.
ResolvedLocale ResolveLocale(const LocaleRequest& r);
// The request's locale; writes nothing.
std::string RequestLocale(const LocaleRequest& r);

// "<locale>|<default locale>|<generation>" for the current default and generation.
std::string LocaleOverrideValue(std::string_view locale);
// The locale of a "cv_lang" value that is still valid: written for the current
// default locale and generation, with exactly three non-empty fields.
std::optional<std::string> LocaleOverride(std::optional<std::string_view> cookie);
// The "Set-Cookie" header value that remembers a choice: Path "/", a year's
// Max-Age, readable by the page script. Bytes a cookie value cannot carry are
// dropped.
std::string LocaleCookieHeader(std::string_view value);
// On self-order paths, the guest's language when it is installed.
std::optional<std::string> SelfOrderLocale(std::string_view path, std::optional<std::string_view> cookie);

// The process default locale ("en" when unset or empty) and its writer.
std::string DefaultLocale();
void SetDefaultLocale(std::string_view locale);
// The count of shop-language changes, persisted by the page layer.
int64_t LocaleGeneration();
void SetLocaleGeneration(int64_t generation);

// The published catalogue's locales (sorted); empty when none is published.
std::vector<std::string> AvailableLocales();
bool InstalledLocale(std::string_view locale);

bool IsRTL(std::string_view locale);
// The language's name in that language ("فارسی" for "fa"); the locale itself
// when it is not a language tag or no name is known.
std::string NativeLanguageName(std::string_view locale);
// The entry equal to the wanted locale ignoring case, else the one equal to its
// base language ("ar-EG" finds "ar"); empty when none.
std::string MatchLocale(std::string_view wanted, std::span<const std::string> list);

// The comma-separated setting as a list, pieces trimmed, empty ones dropped.
std::vector<std::string> ParseStaffLocales(std::string_view setting);
// The default locale and the setting's locales ("en" when it names none), as
// far as they are available, in the available list's order.
std::vector<std::string> StaffLocalesFor(std::string_view setting, std::string_view default_locale,
                                         std::span<const std::string> available);
std::vector<std::string> StaffLocales(std::string_view setting);
// StaffLocalesFor with the default locale first.
std::vector<std::string> ShopLanguagesFor(std::string_view setting, std::string_view default_locale,
                                          std::span<const std::string> available);
std::vector<std::string> ShopLanguages(std::string_view setting);
std::string DefaultStaffLocale();

}  // namespace cv::l10n
