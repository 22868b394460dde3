/*
 * Picks the language a request is served in and works out which installed languages the shop and
 * its staff can use. A request is settled by the first source that holds: its own language value,
 * the self-order cookie, the override cookie, then the shop default. The override cookie also
 * records the default locale and a generation number, so a change to either voids the cookies
 * already handed out. The default locale is read through a copy in each thread, refreshed when a
 * counter moves.
 */
#include "internal/l10n/locale.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <set>

#include "internal/base/text.h"
#include "internal/l10n/translate.h"

namespace cv::l10n {

namespace {

// The shop's language: a value published at start and on a change, not a call.
std::atomic<std::shared_ptr<const std::string>>& DefaultLocaleValue() {
  // Allocated once and never freed, so it stays valid for code that still runs while the process
  // exits.
  static auto* v = new std::atomic<std::shared_ptr<const std::string>>();
  return *v;
}

// Override cookies written under another number no longer count.
std::atomic<int64_t> g_generation{0};

// The slash in the prefixes keeps out longer names such as "/self-ordering".
bool IsSelfOrderPath(std::string_view path) {
  return path == "/self-order" || path.starts_with("/self-order/") || path.starts_with("/api/self-order/");
}

// A cookie-octet of RFC 6265.
bool CookieOctet(unsigned char c) {
  // Leaves out controls, space, double quote, comma, semicolon, backslash and non-ASCII bytes. "|"
  // is allowed, so an override value keeps its separators.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

std::string_view CutBase(std::string_view locale) {
  size_t sep = locale.find_first_of("-_");
  // A leading separator would give an empty base, so such a text is returned whole. The result
  // points into the argument's storage.
  if (sep == std::string_view::npos || sep == 0) return locale;
  return locale.substr(0, sep);
}

}  // namespace

// Checks the form only, not whether the locale is installed. "|" is refused, so an accepted value
// cannot upset the fields of the override cookie.
bool validLangValue(std::string_view lang) {
  if (lang.empty() || lang.size() > 35) return false;
  for (char c : lang) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Moves after every SetDefaultLocale: each thread keeps the text it read
// while it stays, asked on every page without the cell's lock and counts.
namespace {
std::atomic<uint64_t> g_default_locale_sets{0};
}  // namespace

std::string DefaultLocale() {
  // Zero matches the counter before any SetDefaultLocale, and "en" is the right answer for that
  // state.
  thread_local uint64_t seen = 0;
  thread_local std::string text = "en";
  // The counter is read before the value. If a set lands in between, the thread caches the new
  // text under the old count and simply reads again on its next call.
  if (uint64_t sets = g_default_locale_sets.load(std::memory_order_acquire); sets != seen) {
    auto v = DefaultLocaleValue().load();
    text = v && !v->empty() ? *v : "en";
    seen = sets;
  }
  return text;
}

void SetDefaultLocale(std::string_view locale) {
  // The value must be stored before the counter moves. The other way round, a thread could see the
  // new count, cache the old text and keep it until the next set.
  DefaultLocaleValue().store(std::make_shared<const std::string>(locale));
  g_default_locale_sets.fetch_add(1, std::memory_order_acq_rel);
}

int64_t LocaleGeneration() { return g_generation.load(); }
void SetLocaleGeneration(int64_t generation) { g_generation.store(generation); }

std::string LocaleOverrideValue(std::string_view locale) {
  // For "de" in an "en" shop at generation 3 this gives "de|en|3", the form LocaleOverride takes
  // apart.
  return std::string(locale) + "|" + DefaultLocale() + "|" + std::to_string(LocaleGeneration());
}

std::optional<std::string> LocaleOverride(std::optional<std::string_view> cookie) {
  if (!cookie || cookie->empty()) return std::nullopt;
  std::string_view v = *cookie;
  size_t bar = v.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  std::string_view locale = v.substr(0, bar), rest = v.substr(bar + 1);
  size_t bar2 = rest.find('|');
  if (bar2 == std::string_view::npos) return std::nullopt;
  std::string_view def = rest.substr(0, bar2), num = rest.substr(bar2 + 1);
  if (def.empty() || num.empty()) return std::nullopt;
  // A decimal signed 64-bit number; a third "|" fails here.
  std::string_view digits = num.front() == '+' ? num.substr(1) : num;
  // from_chars accepts a minus but no plus, which is why a leading plus was cut off above.
  int64_t gen = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), gen);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Both must still match the present state; otherwise the cookie is ignored and the caller falls
  // back to the default.
  if (def != DefaultLocale() || gen != LocaleGeneration()) return std::nullopt;
  return std::string(locale);
}

std::string LocaleCookieHeader(std::string_view value) {
  std::string out = std::string(kLocaleCookie) + "=";
  for (unsigned char c : value) {
    // Other bytes are dropped, not escaped, so a semicolon in the value cannot start a new cookie
    // attribute.
    if (CookieOctet(c)) out += static_cast<char>(c);
  }
  out += "; Path=/; Max-Age=" + std::to_string(kLocaleCookieMaxAgeSeconds);
  return out;
}

std::optional<std::string> SelfOrderLocale(std::string_view path, std::optional<std::string_view> cookie) {
  // Unlike the request's own language value, this cookie must name an installed locale exactly,
  // with case.
  if (!IsSelfOrderPath(path) || !cookie || !InstalledLocale(*cookie)) return std::nullopt;
  return std::string(*cookie);
}

std::string RequestLocale(const LocaleRequest& r) {
  if (r.lang && validLangValue(*r.lang)) return std::string(*r.lang);
  if (auto s = SelfOrderLocale(r.path, r.self_order_lang)) return *s;
  if (auto o = LocaleOverride(r.cv_lang)) return *o;
  return DefaultLocale();
}

ResolvedLocale ResolveLocale(const LocaleRequest& r) {
  // Only a language chosen in this very request yields a new override value; otherwise the second
  // field stays empty.
  if (r.lang && validLangValue(*r.lang)) return {std::string(*r.lang), LocaleOverrideValue(*r.lang)};
  return {RequestLocale(r), {}};
}

std::vector<std::string> AvailableLocales() {
  auto cat = Catalogue();
  // Without a catalogue the list is empty, so no locale counts as installed and every match comes
  // back empty.
  return cat ? cat->Available() : std::vector<std::string>{};
}

bool InstalledLocale(std::string_view locale) {
  if (locale.empty()) return false;
  auto all = AvailableLocales();
  return std::find(all.begin(), all.end(), locale) != all.end();
}

bool IsRTL(std::string_view locale) {
  // Kept in a variable because the base below points into it.
  std::string lower = ToLowerASCII(locale);
  std::string_view base = CutBase(lower);
  static constexpr std::string_view kRTL[] = {"ar", "dv", "fa", "he", "ps", "ur", "yi", "ckb"};
  return std::find(std::begin(kRTL), std::end(kRTL), base) != std::end(kRTL);
}

std::string NativeLanguageName(std::string_view locale) {
  std::string tag(locale);
  // forLanguageTag expects hyphens. The input is returned untouched if the tag cannot be read.
  std::replace(tag.begin(), tag.end(), '_', '-');
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(tag, st);
  if (tag.empty() || U_FAILURE(st) || loc.isBogus() || std::string_view(loc.getLanguage()).empty()) {
    return std::string(locale);
  }
  // ICU answers an unknown language with its code.
  icu::UnicodeString language;
  loc.getDisplayLanguage(loc, language);
  std::string language_text;
  language.toUTF8String(language_text);
  // Getting the bare code back means ICU has no name for the language, so the caller's spelling is
  // shown instead.
  if (language_text.empty() || language_text == loc.getLanguage()) return std::string(locale);
  icu::UnicodeString name;
  loc.getDisplayName(loc, name);
  std::string out;
  name.toUTF8String(out);
  return out;
}

// The full tag is tried against the whole list before its base, so "de-AT" finds "de-AT" even if
// "de" comes first. Only the wanted side is shortened: "de" does not find "de-AT". The result has
// the list's spelling, or is empty when nothing fits.
std::string MatchLocale(std::string_view wanted, std::span<const std::string> list) {
  std::string_view w = TrimSpace(wanted);
  if (w.empty()) return {};
  for (const auto& l : list) {
    if (EqualFoldASCII(l, w)) return l;
  }
  std::string_view base = CutBase(w);
  for (const auto& l : list) {
    if (EqualFoldASCII(l, base)) return l;
  }
  return {};
}

// Blank pieces are skipped, so "en, ,de" gives "en" and "de"; order and duplicates are kept.
std::vector<std::string> ParseStaffLocales(std::string_view setting) {
  std::vector<std::string> out;
  for (std::string_view piece : Split(setting, ',')) {
    piece = TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::vector<std::string> StaffLocalesFor(std::string_view setting, std::string_view default_locale,
                                         std::span<const std::string> available) {
  // A set, so a language that is both the default and in the setting, or listed twice, counts
  // once.
  std::set<std::string, std::less<>> chosen;
  if (auto m = MatchLocale(default_locale, available); !m.empty()) chosen.insert(m);
  auto wanted = ParseStaffLocales(setting);
  // "en" stands in only for a blank setting. If the setting names languages but none is installed,
  // just the default's match is left.
  if (wanted.empty()) wanted.push_back("en");
  for (const auto& w : wanted) {
    if (auto m = MatchLocale(w, available); !m.empty()) chosen.insert(m);
  }
  std::vector<std::string> out;
  // Walks the available list so that the result has its order, not that of the setting.
  for (const auto& a : available) {
    if (chosen.contains(a)) out.push_back(a);
  }
  return out;
}

std::vector<std::string> StaffLocales(std::string_view setting) {
  auto available = AvailableLocales();
  return StaffLocalesFor(setting, DefaultLocale(), available);
}

// Same languages as StaffLocalesFor, with the default's match moved to the front. With "ar", "de"
// and "en" available, default "de" and setting "en,ar", the result is "de", "ar", "en".
std::vector<std::string> ShopLanguagesFor(std::string_view setting, std::string_view default_locale,
                                          std::span<const std::string> available) {
  std::vector<std::string> out;
  std::string first = MatchLocale(default_locale, available);
  if (!first.empty()) out.push_back(first);
  for (auto& l : StaffLocalesFor(setting, default_locale, available)) {
    if (l != first) out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> ShopLanguages(std::string_view setting) {
  auto available = AvailableLocales();
  return ShopLanguagesFor(setting, DefaultLocale(), available);
}

std::string DefaultStaffLocale() {
  auto available = AvailableLocales();
  // A default of "de-CH" gives "de" when only that is installed, and an empty text when neither
  // is.
  return MatchLocale(DefaultLocale(), available);
}

}  // namespace cv::l10n
