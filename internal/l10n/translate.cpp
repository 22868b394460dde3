#include "internal/l10n/translate.h"

#include <atomic>

#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"

namespace cv::l10n {

namespace {

struct wiredTranslator {
  std::shared_ptr<config::I18n> t;
  uint64_t epoch = 0;
};

// The message catalogue in use: published by InitI18n, read by every translation.
std::atomic<std::shared_ptr<const wiredTranslator>>& Wired() {
  static auto* w = new std::atomic<std::shared_ptr<const wiredTranslator>>();
  return *w;
}

std::atomic<uint64_t> g_epoch{0};
// Never reset, unlike the epoch, so that a stamp is never given twice.
std::atomic<uint64_t> g_publications{0};

}  // namespace

void InitI18n(std::shared_ptr<config::I18n> catalogue, std::string_view default_locale) {
  // The shop's own language is asked by nearly every request: decoded now,
  // not by the first of them.
  if (catalogue) catalogue->Prepare(default_locale);
  uint64_t epoch = ++g_epoch;
  Wired().store(std::make_shared<const wiredTranslator>(wiredTranslator{std::move(catalogue), epoch}));
  SetDefaultLocale(default_locale);
  // Last: a look-up that sees the new stamp sees the new catalogue.
  ++g_publications;
}

std::shared_ptr<config::I18n> Catalogue() {
  auto w = Wired().load();
  return w ? w->t : nullptr;
}

config::Text T(std::string_view locale, std::string_view key) {
  auto w = Wired().load();
  if (!w || !w->t) return config::I18n::KeyText(key);
  return w->t->T(locale, key);
}

std::optional<config::Text> TExact(std::string_view locale, std::string_view key) {
  auto w = Wired().load();
  if (!w || !w->t) return std::nullopt;
  return w->t->Lookup(locale, key);
}

std::string TM(std::string_view locale, std::string_view key, const msgfmt::Args& args) {
  auto w = Wired().load();
  if (!w || !w->t) return std::string(key);
  // Bound to the asked locale even when the text itself came from a fallback.
  return w->t->TM(locale, key, args, [locale](std::string_view n) { return FormatDecimal(n, locale); });
}

std::string TfArgs(std::string_view locale, std::string_view key, std::span<const msgfmt::Value> args) {
  auto w = Wired().load();
  if (!w || !w->t) return std::string(key);
  return w->t->Tf(locale, key, args);
}

std::string TranslationsVersion() {
  auto w = Wired().load();
  if (!w) return "none";
  if (!w->t) return std::to_string(w->epoch) + ".none";
  return std::to_string(w->epoch) + "." + std::to_string(w->t->Generation());
}

uint64_t TranslationsStamp() { return g_publications.load() + config::I18n::Changes(); }

std::string queryBannerKey(std::string_view first_value) {
  if (first_value.empty()) return {};
  auto cat = Catalogue();
  if (!cat || cat->Has(first_value)) return std::string(first_value);
  return "common.error.server";
}

void ResetI18nForTest() {
  Wired().store(nullptr);
  ++g_publications;
  g_epoch = 0;
  SetDefaultLocale("");
  SetLocaleGeneration(0);
}

}  // namespace cv::l10n
