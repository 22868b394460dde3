/*
 * Turns form fields into trimmed text and typed numbers into values. The readers of cashier input
 * first map native digits to ASCII with asciiDigits, then call std::from_chars, which ignores the
 * system locale, and accept a number only when the whole text was used up. parseInt64 skips the
 * digit step, so it takes ASCII alone. plainQty goes the other way, from a number to text.
 */
#include "internal/pages/form_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "platform/http/request.h"

namespace cv::pages {

std::string formValue(const http::Request& r, std::string_view key) { return TrimmedCopy(r.form().Get(key)); }

std::string postFormValue(const http::Request& r, std::string_view key) { return TrimmedCopy(r.post_form().Get(key)); }

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Arabic-Indic and Persian digits and the Arabic decimal separator as the
// ASCII the number readers take: a cashier types in the digits of the screen.
std::string asciiDigits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      // Each of these characters is two UTF-8 bytes: D9 A3 is the Arabic-Indic three and gives '0'
      // + 3. The extra ++i skips the second byte, which would otherwise be copied as a stray.
      if (c == 0xD9 && d >= 0xA0 && d <= 0xA9) {
        out += static_cast<char>('0' + (d - 0xA0));
        ++i;
        continue;
      }
      if (c == 0xDB && d >= 0xB0 && d <= 0xB9) {
        out += static_cast<char>('0' + (d - 0xB0));
        ++i;
        continue;
      }
      if (c == 0xD9 && d == 0xAB) {
        out += '.';
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::optional<double> parseFinite(std::string_view raw) {
  std::string ascii = asciiDigits(raw);
  std::string_view text = TrimSpace(ascii);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars also reads "inf" and "nan", hence the test for a finite value.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::expected<double, typedQtyError> parseTypedQty(std::string_view raw) {
  // Copied into a string because the loop below rewrites it and the converted temporary ends with
  // this statement.
  std::string text(TrimSpace(asciiDigits(raw)));
  size_t marks = 0, digits = 0;
  for (char& c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' || c == ',') {
      ++marks;
      c = '.';
    } else {
      return std::unexpected(typedQtyError::kUnreadable);
    }
  }
  if (digits == 0) return std::unexpected(typedQtyError::kUnreadable);
  // A single mark counts as the decimal one whatever follows it: "1,250" reads as 1.25.
  if (marks > 1) return std::unexpected(typedQtyError::kAmbiguous);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
    return std::unexpected(typedQtyError::kUnreadable);
  }
  return d;
}

std::optional<int64_t> parseInt(std::string_view raw) {
  std::string ascii = asciiDigits(raw);
  // Not trimmed, unlike parseFinite: " 5" gives none.
  std::string_view text = ascii;
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string plainQty(double q) {
  // Six fixed decimals put a point before the zeros to strip, so 100 goes "100.000000", "100.",
  // "100" and keeps its own zeros.
  std::string s = fmt::format("{:.6f}", q);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.0000001 rounds to "-0.000000" and would be left as "-0".
  if (s == "-0") s = "0";
  return s;
}

}  // namespace cv::pages
