#pragma once
// The process-wide translator. The page layer publishes the one catalogue of
// the process with InitI18n; every other piece of code translates through the
// functions below without holding a reference to it. Reads take no lock of
// their own; a new publication replaces the old one whole.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/config/i18n.h"
#include "internal/msgfmt/value.h"

namespace cv::l10n {

// Publishes a catalogue (it may be null) and the default locale; each call
// starts a new epoch.
void InitI18n(std::shared_ptr<config::I18n> catalogue, std::string_view default_locale);
// The published catalogue, or null.
std::shared_ptr<config::I18n> Catalogue();

// The catalogue's text; the key itself when none is published.
config::Text T(std::string_view locale, std::string_view key);
// The text in the locale or its base language only; nothing when none is published.
std::optional<config::Text> TExact(std::string_view locale, std::string_view key);
// The key's message pattern formatted with args, numbers grouped and in the
// native digits of the asked locale; the key itself when none is published.
std::string TM(std::string_view locale, std::string_view key, const msgfmt::Args& args);
// The key's printf-style text filled by the checked formatter ("Confirm
// changes (%s)"); falls back to English, then to the key.
std::string TfArgs(std::string_view locale, std::string_view key, std::span<const msgfmt::Value> args);
template <class... A>
std::string Tf(std::string_view locale, std::string_view key, A&&... args) {
  std::array<msgfmt::Value, sizeof...(A)> values{msgfmt::Value(std::forward<A>(args))...};
  return TfArgs(locale, key, values);
}

// "none" before any publication, "<epoch>.none" when the published catalogue
// is null, else "<epoch>.<generation>"; changes whenever the texts may have.
std::string TranslationsVersion();

// A number that moves whenever the texts may have changed (a publication or
// a catalogue's new layer), cheap enough to ask on every look-up.
uint64_t TranslationsStamp();

// A banner's message key as it came in the address ("?err=..."): empty stays
// empty; a key the catalogue lacks becomes "common.error.server", so a page
// never shows a text taken from the address.
std::string queryBannerKey(std::string_view first_value);

// Forgets every publication (tests only).
void ResetI18nForTest();

}  // namespace cv::l10n
