/*
 * Fills a key's text with its arguments, trying the locale's text, then the English one, then the
 * bare key, and builds a locale's translator over l10n::T.
 */
#include "catimport/importpreview/translator.h"

#include <span>

#include "internal/base/text.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/msgfmt/printf.h"

namespace cv::importpreview {

std::string Translator::Tf(std::string_view key, std::initializer_list<msgfmt::Value> args) const {
  std::span<const msgfmt::Value> values(args.begin(), args.size());
  auto text = msgfmt::Sprintf(t_(key), values);
  if (text) return std::move(*text);
  logging::L().Warnf("[import] message {} does not fit its arguments: {}", Quote(key), text.error().message());
  if (auto english = msgfmt::Sprintf(english_(key), values)) return std::move(*english);
  return std::string(key);
}

Translator RequestTranslator(std::string_view locale) {
  // The closure needs a string of its own, because the caller's view may be gone when a key is
  // looked up.
  std::string loc(locale);
  return Translator([loc](std::string_view key) { return l10n::T(loc, key).str(); },
                    [](std::string_view key) { return l10n::T("en", key).str(); });
}

}  // namespace cv::importpreview
