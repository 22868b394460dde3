#pragma once
// How a locale writes numbers: its group separator and decimal mark, groups of
// three or the Indian 2-2-3 pattern, and native digits for Arabic, Persian,
// Pashto and Urdu. Every number a person sees (amounts, quantities, percents,
// dates, numbers inside messages) is written through these rules, so that one
// screen follows one set of rules. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace cv::l10n {

// The locale lower-cased and cut before its first "-" or "_" (unless that is
// its first character): "pt-BR" gives "pt".
std::string baseLang(std::string_view locale);

struct Separators {
  char group;
  char decimal;
};
// "." and "," for de, es, it, nl and tr; " " and "," for fr and pt; "," and "."
// for every other locale.
Separators numberSeparators(std::string_view locale);

// The locale's ten native digits, zero to nine, as one text (Arabic-Indic for
// ar, Extended Arabic-Indic for fa, ps and ur); empty when it writes ASCII digits.
std::string_view localeDigits(std::string_view locale);

// Exactly "en-in" or "ur-pk" in any case (an underscore does not match).
bool indianGrouping(std::string_view locale);

// A number text of ASCII digits with an optional "-" and at most one "."
// grouped and marked the locale's way, digits left ASCII: "-1234567.89" in
// "en-IN" gives "-12,34,567.89".
std::string formatGrouped(std::string_view number, std::string_view locale);
std::string groupThousands(std::string_view digits, char sep);
std::string groupIndianStyle(std::string_view digits, char sep);

// A finished text in native digits: each ASCII digit becomes the locale's
// digit, "," becomes U+066C and "." U+066B; everything else stays. Unchanged
// for a locale without native digits.
std::string LocalizeDigits(std::string_view text, std::string_view locale);

// A number as staff typed it, read back to ASCII: Arabic-Indic and Extended
// Arabic-Indic digits become 0 to 9 and the Arabic decimal separator U+066B
// becomes "."; everything else stays, so a text that is no number is still
// refused by its reader. Keyboards of Arabic and Persian shops type these, and
// amounts, quantities and PINs are kept in ASCII.
std::string ASCIIDigits(std::string_view typed);

// LocalizeDigits of formatGrouped.
std::string FormatDecimal(std::string_view number, std::string_view locale);

// A quantity in its shortest exact decimal form (1.5, 2, 0.125), grouped, in
// native digits; empty for a value that is not finite.
std::string FormatQty(std::string_view locale, double qty);
// The same with ASCII digits, for receipts and kitchen tickets.
std::string FormatQtyLatin(std::string_view locale, double qty);

}  // namespace cv::l10n
