#pragma once
// Weighed goods as the till writes them: a weight in kilograms to the gram
// with its unit ("0.750 kg") and a price per kilogram ("£2.40/kg"), each in
// the locale's words and marks.

#include <string>
#include <string_view>

namespace cv::l10n {

// The weight to three decimals, grouped the locale's way, with the unit; in
// native digits, or ASCII digits for paper. Empty for a value that is not
// finite.
std::string FormatKg(std::string_view locale, double kg);
std::string FormatKgLatin(std::string_view locale, double kg);
// An already formatted price as the price of one kilogram.
std::string PerKg(std::string_view locale, std::string_view price);

}  // namespace cv::l10n
