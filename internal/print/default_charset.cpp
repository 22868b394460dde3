/*
 * Normalises the currency and the language, then tests them in order: the currency first, so that
 * "USD" with "en" ends at "utf8", then the language lists. An empty locale matches no list and
 * gets "utf8" too.
 */
#include "internal/print/default_charset.h"

#include <algorithm>
#include <array>

#include "internal/base/text.h"

namespace cv::print {

namespace {

// Keep each array size equal to its number of entries: a spare element would be an empty view and
// match an empty language.
constexpr std::array<std::string_view, 19> kWestern = {"en", "de", "fr", "es", "it", "nl", "pt", "da", "sv", "no",
                                                       "nb", "nn", "fi", "is", "ga", "ca", "gl", "eu", "lb"};
constexpr std::array<std::string_view, 3> kCentral = {"hr", "sl", "sk"};
constexpr std::array<std::string_view, 3> kBaltic = {"et", "lv", "lt"};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view lang) {
  return std::find(list.begin(), list.end(), lang) != list.end();
}

}  // namespace

std::string primaryLanguageSubtag(std::string_view locale) {
  std::string lang = ToLowerASCII(TrimSpace(locale));
  if (size_t cut = lang.find_first_of("-_"); cut != std::string::npos) lang.resize(cut);
  return lang;
}

std::string DefaultCharset(std::string_view currency, std::string_view locale) {
  std::string cur(TrimSpace(currency));
  for (auto& c : cur) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (cur != "EUR" && cur != "GBP") return "utf8";
  std::string lang = primaryLanguageSubtag(locale);
  if (In(kWestern, lang)) return "cp858";
  // A pound shop with a central European language has no code page of its own.
  if (In(kCentral, lang) && cur == "EUR") return "win1250";
  if (In(kBaltic, lang)) return "win1257";
  if (lang == "el") return "win1253";
  if (lang == "tr") return "win1254";
  return "utf8";
}

}  // namespace cv::print
