#pragma once
// Percentages as a locale writes them: the number with the locale's decimal
// mark and the locale's percent sign before or after it ("20,00 %" in German,
// "%20,00" in Turkish, Arabic percent sign with native digits). Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::l10n {

struct PercentAffix {
  std::string_view prefix;
  std::string_view suffix;
};
PercentAffix percentAffix(std::string_view locale, bool native_digits);

// A number text (optional "-", digits, "." mark) as a percent for the locale.
std::string formatPercent(std::string_view number, std::string_view locale, bool native_digits);

// Basis points with two decimals, ASCII digits (slips): 2000 gives "20.00%" in "en".
std::string FormatPercentBP(int64_t bp, std::string_view locale);
// The same in native digits (screens).
std::string FormatPercentBPDisplay(int64_t bp, std::string_view locale);
// An already written number text (a tax rate's text) in native digits.
std::string FormatPercentDisplay(std::string_view number, std::string_view locale);

}  // namespace cv::l10n
