#include "internal/msgfmt/plural.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace cv::msgfmt {

namespace {

constexpr std::string_view kCategories[] = {"other", "zero", "one", "two", "few", "many"};

std::string_view CategoryName(const icu::UnicodeString& keyword) {
  static const icu::UnicodeString* names = new icu::UnicodeString[6]{u"other", u"zero", u"one", u"two", u"few", u"many"};
  for (int i = 0; i < 6; ++i) {
    if (keyword == names[i]) return kCategories[i];
  }
  return "other";
}

std::shared_ptr<const icu::PluralRules> BuildRules(std::string_view locale) {
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = tag.empty() ? icu::Locale::getEnglish() : icu::Locale::forLanguageTag(tag, st);
  if (U_FAILURE(st)) loc = icu::Locale::getEnglish();
  st = U_ZERO_ERROR;
  std::shared_ptr<const icu::PluralRules> rules(icu::PluralRules::forLocale(loc, UPLURAL_TYPE_CARDINAL, st));
  if (U_FAILURE(st) || !rules) return nullptr;
  return rules;
}

// Rules by locale text. The locales a message is formatted in are those of the
// catalogue, so the table stays small; it is capped all the same, and a locale
// beyond the cap gets rules built for the one call.
class RulesCache {
 public:
  std::shared_ptr<const icu::PluralRules> Get(std::string_view locale) {
    {
      std::shared_lock lock(mu_);
      if (auto it = rules_.find(locale); it != rules_.end()) return it->second;
    }
    auto rules = BuildRules(locale);
    std::unique_lock lock(mu_);
    if (rules_.size() < kCap) rules_.emplace(std::string(locale), rules);
    return rules;
  }

 private:
  static constexpr size_t kCap = 64;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const icu::PluralRules>, std::less<>> rules_;
};

RulesCache& Cache() {
  static RulesCache* cache = new RulesCache;
  return *cache;
}

// A digit run as an operand: short runs as they are, long ones whole when they
// fit 64 bits, else 10^9 plus their last nine digits (enough for every rule,
// which looks at most at the last few digits).
int64_t RunValue(std::string_view digits) {
  auto read = [](std::string_view d) {
    int64_t v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return v;
  };
  if (digits.size() < 10) return read(digits);
  std::string_view trimmed = digits;
  while (trimmed.size() > 1 && trimmed.front() == '0') trimmed.remove_prefix(1);
  if (trimmed.size() < 19 || (trimmed.size() == 19 && trimmed <= "9223372036854775807")) return read(trimmed);
  return 1000000000 + read(digits.substr(digits.size() - 9));
}

// Formatters that keep exactly v fraction digits, so the rules see the visible
// fraction digits of the text.
const icu::number::LocalizedNumberFormatter& FractionFormatter(int v) {
  static const auto* table = [] {
    auto* t = new std::array<icu::number::LocalizedNumberFormatter, 16>;
    for (int i = 0; i < 16; ++i) {
      (*t)[i] = icu::number::NumberFormatter::withLocale(icu::Locale::getRoot())
                    .grouping(UNUM_GROUPING_OFF)
                    .precision(icu::number::Precision::minMaxFraction(i, i));
    }
    return t;
  }();
  return (*table)[v];
}

constexpr int64_t kExactDouble = int64_t(1) << 53;

}  // namespace

std::string_view PluralCategory(std::string_view locale, std::string_view operand) {
  auto rules = Cache().Get(locale);
  if (!rules) return "other";
  if (!operand.empty() && operand.front() == '-') operand.remove_prefix(1);
  std::string_view whole = operand, frac;
  if (size_t dot = operand.find('.'); dot != std::string_view::npos) {
    whole = operand.substr(0, dot);
    frac = operand.substr(dot + 1);
  }
  int64_t i = RunValue(whole);
  if (frac.empty() && i <= kExactDouble) return CategoryName(rules->select(static_cast<double>(i)));

  std::string text = std::to_string(i);
  if (!frac.empty()) {
    text += '.';
    text += frac;
  }
  int v = static_cast<int>(frac.size());
  UErrorCode st = U_ZERO_ERROR;
  icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  icu::number::FormattedNumber formatted =
      v < 16 ? FractionFormatter(v).formatDecimal(piece, st)
             : icu::number::NumberFormatter::withLocale(icu::Locale::getRoot())
                   .grouping(UNUM_GROUPING_OFF)
                   .precision(icu::number::Precision::minMaxFraction(v, v))
                   .formatDecimal(piece, st);
  if (U_FAILURE(st)) return "other";
  icu::UnicodeString keyword = rules->select(formatted, st);
  if (U_FAILURE(st)) return "other";
  return CategoryName(keyword);
}

}  // namespace cv::msgfmt
