/*
 * Writes numbers by locale in two stages: ASCII text is grouped and given its decimal mark, then
 * its digits and marks are swapped for native ones where the locale has them. Quantities are first
 * rounded and turned into decimal text, then take the same path. The native digits come from ICU,
 * are loaded once on first use and are then only read. ASCIIDigits goes the other way, from typed
 * native digits to ASCII.
 */
#include "internal/l10n/numbers.h"

#include <unicode/numsys.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "internal/base/text.h"
#include "internal/msgfmt/value.h"

namespace cv::l10n {

namespace {

// The ten digits of one of ICU's numbering systems, each as UTF-8.
struct DigitSet {
  // Empty means the load failed; DigitsFor then reports no native digits and the text stays ASCII.
  std::string all;
  std::array<std::string, 10> digit;
};

DigitSet LoadDigits(const char* system) {
  DigitSet set;
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberingSystem> ns(icu::NumberingSystem::createInstanceByName(system, st));
  if (U_FAILURE(st) || !ns) return set;
  icu::UnicodeString desc = ns->getDescription();
  // Exactly ten code points are needed to fill the array; a numbering system that is not made of
  // ten digits is turned down here.
  if (desc.countChar32() != 10) return set;
  desc.toUTF8String(set.all);
  int32_t pos = 0;
  for (int d = 0; d < 10; ++d) {
    UChar32 c = desc.char32At(pos);
    AppendRune(set.digit[d], static_cast<char32_t>(c));
    // char32At takes an index in UTF-16 units, so the step is 1 or 2 depending on the digit.
    pos += U16_LENGTH(c);
  }
  return set;
}

const DigitSet* DigitsFor(std::string_view locale) {
  // Initialised once even under concurrent calls, and not deleted, so the views localeDigits
  // returns into these sets stay valid for the life of the process.
  static const DigitSet* arab = new DigitSet(LoadDigits("arab"));
  static const DigitSet* arabext = new DigitSet(LoadDigits("arabext"));
  std::string base = baseLang(locale);
  if (base == "ar") return arab->all.empty() ? nullptr : arab;
  if (base == "fa" || base == "ps" || base == "ur") return arabext->all.empty() ? nullptr : arabext;
  return nullptr;
}

}  // namespace

std::string baseLang(std::string_view locale) {
  std::string lower = ToLowerASCII(locale);
  size_t sep = lower.find_first_of("-_");
  if (sep != std::string::npos && sep != 0) lower.resize(sep);
  return lower;
}

Separators numberSeparators(std::string_view locale) {
  std::string base = baseLang(locale);
  if (base == "de" || base == "es" || base == "it" || base == "nl" || base == "tr") return {'.', ','};
  if (base == "fr" || base == "pt") return {' ', ','};
  // Locales with native digits must land here: LocalizeDigits turns "," into the Arabic group mark
  // and "." into the decimal mark, and would swap their meaning under the {'.', ','} pair.
  return {',', '.'};
}

std::string_view localeDigits(std::string_view locale) {
  const DigitSet* set = DigitsFor(locale);
  return set ? std::string_view(set->all) : std::string_view();
}

bool indianGrouping(std::string_view locale) {
  std::string lower = ToLowerASCII(locale);
  return lower == "en-in" || lower == "ur-pk";
}

namespace {

// digits as a first group of `first` characters and then groups of `size`.
void AppendGroups(std::string& out, std::string_view digits, size_t first, size_t size, char sep) {
  out.append(digits.substr(0, first));
  for (size_t i = first; i < digits.size(); i += size) {
    out += sep;
    out.append(digits.substr(i, size));
  }
}

}  // namespace

std::string groupThousands(std::string_view digits, char sep) {
  if (digits.size() < 4) return std::string(digits);
  std::string out;
  size_t first = digits.size() % 3;
  // A remainder of 0 means a full first group, or the text would start with a separator: "123456"
  // gives 3 and "123,456", "1234567" gives 1 and "1,234,567".
  AppendGroups(out, digits, first == 0 ? 3 : first, 3, sep);
  return out;
}

std::string groupIndianStyle(std::string_view digits, char sep) {
  if (digits.size() < 4) return std::string(digits);
  // The last three digits form their own group and the rest is split in pairs: "1234567" leaves
  // the head "1234", grouped as "12,34", then ",567". With at least four digits the head is not
  // empty.
  std::string_view head = digits.substr(0, digits.size() - 3);
  std::string out;
  size_t first = head.size() % 2;
  AppendGroups(out, head, first == 0 ? 2 : first, 2, sep);
  out += sep;
  out.append(digits.substr(digits.size() - 3));
  return out;
}

std::string formatGrouped(std::string_view number, std::string_view locale) {
  bool negative = !number.empty() && number.front() == '-';
  // The sign must not count as a digit, or "-123" would be grouped as "-,123".
  if (negative) number.remove_prefix(1);
  std::string_view whole = number, frac;
  size_t dot = number.find('.');
  if (dot != std::string_view::npos) {
    whole = number.substr(0, dot);
    frac = number.substr(dot + 1);
  }
  Separators sep = numberSeparators(locale);
  std::string out = negative ? "-" : "";
  out += indianGrouping(locale) ? groupIndianStyle(whole, sep.group) : groupThousands(whole, sep.group);
  // Tests for the point, not for a non-empty fraction, so "5." keeps its mark.
  if (dot != std::string_view::npos) {
    out += sep.decimal;
    out.append(frac);
  }
  return out;
}

std::string LocalizeDigits(std::string_view text, std::string_view locale) {
  const DigitSet* set = DigitsFor(locale);
  if (!set) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  // Going byte by byte is sound for UTF-8: the bytes of a multi-byte character are all 0x80 or
  // above and match none of these cases.
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += set->digit[c - '0'];
    } else if (c == ',') {
      out += "\u066C";
    } else if (c == '.') {
      out += "\u066B";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ASCIIDigits(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (size_t i = 0; i < typed.size(); ++i) {
    unsigned char lead = static_cast<unsigned char>(typed[i]);
    // 0 stands in at the end of the text and fits no range below, so a cut-off lead byte is copied
    // as it is.
    unsigned char next = i + 1 < typed.size() ? static_cast<unsigned char>(typed[i + 1]) : 0;
    if (lead == 0xD9 && next >= 0xA0 && next <= 0xA9) {  // U+0660 to U+0669
      out += static_cast<char>('0' + (next - 0xA0));
    } else if (lead == 0xDB && next >= 0xB0 && next <= 0xB9) {  // U+06F0 to U+06F9
      out += static_cast<char>('0' + (next - 0xB0));
    } else if (lead == 0xD9 && next == 0xAB) {  // U+066B
      out += '.';
    } else {
      out += typed[i];
      // Skips the extra step below, since just one byte was used; a converted character uses two.
      continue;
    }
    ++i;
  }
  return out;
}

std::string FormatDecimal(std::string_view number, std::string_view locale) {
  return LocalizeDigits(formatGrouped(number, locale), locale);
}

// Rounding comes before the whole-number test, so 2.0004 becomes 2 and takes the short path.
// -0.0004 rounds to a negative zero, which the cast to int would turn into "0", so it goes through
// formatGrouped and gives "-0".
std::string FormatQtyLatin(std::string_view locale, double qty) {
  if (!std::isfinite(qty)) return {};
  // Quantities are sold to the gram at the finest: what a sum or a
  // difference of weights carries beyond the third place is the binary
  // fraction's noise (1.235 less 0.5 is 0.7350000000000001), not a quantity.
  if (std::fabs(qty) < 1e15 && std::trunc(qty) != qty) qty = std::round(qty * 1000) / 1000;
  // A whole count under a thousand, what a basket mostly shows, has no
  // separator to place in any locale (a negative zero keeps its sign).
  if (std::trunc(qty) == qty && std::fabs(qty) < 1000 && !(qty == 0 && std::signbit(qty))) {
    // The longest text here is "-999", and to_chars adds no terminator, so the string is built
    // from the end pointer it returns.
    char buf[8];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, static_cast<int>(qty)).ptr);
  }
  return formatGrouped(msgfmt::ShortestDecimal(qty), locale);
}

std::string FormatQty(std::string_view locale, double qty) {
  return LocalizeDigits(FormatQtyLatin(locale, qty), locale);
}

}  // namespace cv::l10n
