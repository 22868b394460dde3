#include "catimport/catalogrules/catalogrules.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace cv::catalogrules {

const Error ErrNameNotSingleLine("name contains a line break, control or invisible formatting character");
const Error ErrNameTooLong("name is longer than 128 characters");
const Error ErrDescriptionTooLong("description is longer than 2000 characters");
const Error ErrCodeTooLong("SKU is longer than 64 characters");

namespace {

// The rule on the trimmed text.
bool singleLine(std::string_view s) {
  if (!ValidUTF8(s)) return false;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII, most of any name, passes without a look-up.
    if (const auto c = static_cast<unsigned char>(s[i]); c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    char32_t r = DecodeRune(s, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    if (r == 0x2028 || r == 0x2029) return false;
    if (r == 0x2066 || r == 0x2067 || r == 0x2068) {
      ++depth;
      continue;
    }
    if (r == 0x2069) {
      if (depth == 0) return false;
      --depth;
      continue;
    }
    if ((r >= 0x200C && r <= 0x200F) || r == 0x061C) continue;
    if (r >= 0xE0100 && r <= 0xE01EF) return false;
    if (u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) return false;
  }
  return depth == 0;
}

}  // namespace

Result<std::string> CheckSingleLineName(std::string_view name) {
  std::string_view s = TrimUnicodeSpace(name);
  if (!singleLine(s)) return Fail(ErrNameNotSingleLine);
  return std::string(s);
}

bool IsSingleLineName(std::string_view name) {
  // Printable ASCII, most names, passes whole, trimmed or not: a file's
  // preview asks this of three texts in every row.
  if (std::all_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F;
      })) {
    return true;
  }
  return singleLine(TrimUnicodeSpace(name));
}

namespace {

// Whether s holds more than max code points, counted only as far as needed:
// a text of many megabytes is not walked to its end.
bool longerThan(std::string_view s, size_t max) {
  if (s.size() <= max) return false;
  size_t i = 0;
  for (size_t n = 0; n < max; ++n) {
    if (i >= s.size()) return false;
    (void)DecodeRune(s, i);  // only the step counts: an invalid byte is one character, as where a name is cut
  }
  return i < s.size();
}

}  // namespace

Result<std::string> CheckCatalogName(std::string_view name) {
  std::string_view s = TrimUnicodeSpace(name);
  if (longerThan(s, kMaxNameChars)) return Fail(ErrNameTooLong);
  if (!singleLine(s)) return Fail(ErrNameNotSingleLine);
  return std::string(s);
}

bool IsCatalogName(std::string_view name) {
  return !longerThan(TrimUnicodeSpace(name), kMaxNameChars) && IsSingleLineName(name);
}

Status CheckDescription(std::string_view description) {
  if (longerThan(description, kMaxDescriptionChars)) return Fail(ErrDescriptionTooLong);
  return Ok();
}

Status CheckCode(std::string_view sku) {
  if (longerThan(sku, kMaxCodeChars)) return Fail(ErrCodeTooLong);
  return Ok();
}

std::string CutToChars(std::string_view text, size_t max) {
  size_t i = 0;
  // Only where each character ends is wanted, not the character: an invalid
  // byte counts as one, as the length checks count it.
  for (size_t n = 0; n < max && i < text.size(); ++n) (void)DecodeRune(text, i);
  return std::string(text.substr(0, i));
}

std::string Abridged(std::string_view text, size_t max) {
  std::string out = CutToChars(text, max);
  if (out.size() < text.size()) out += "…";
  return out;
}

bool ValidNetQuantity(std::optional<int64_t> value, std::optional<std::string_view> unit) {
  if (!value && !unit) return true;
  if (!value || !unit) return false;
  return *value > 0 && (*unit == "g" || *unit == "ml" || *unit == "ea");
}

}  // namespace cv::catalogrules
