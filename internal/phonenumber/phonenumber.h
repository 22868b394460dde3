#pragma once
// Phone numbers as staff and imports type them, reduced to one international
// form (E.164: "+", country calling code and national number) so that a
// customer is found however the number was written, plus two looser keys for
// matching. Pure functions over a fixed country table; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace cv::phonenumber {

struct Entry {
  std::string_view ISO;          // ISO 3166-1 alpha-2, upper case
  std::string_view CallingCode;  // digits, without "+"
  std::string_view Trunk;        // the national prefix dropped in international form; empty when none
};

// The country of a trimmed, upper-cased ISO code ("gb" finds GB; "UK" nothing).
std::optional<Entry> Lookup(std::string_view iso);

// The E.164 text of a typed number ("+" and 8 to 15 digits), reading a number
// without "+" or "00" as national to default_country. Nothing when the text
// holds anything but digits and the usual separators, or does not come to a
// valid length.
std::optional<std::string> Normalise(std::string_view typed, std::string_view default_country);

// The ASCII digits of a text, everything else dropped.
std::string Digits(std::string_view text);

// The matching key: empty below 6 digits, all digits up to 9, the last 9 beyond.
std::string TrailingKey(std::string_view text);

}  // namespace cv::phonenumber
