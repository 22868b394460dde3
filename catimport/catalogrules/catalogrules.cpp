#include "catimport/catalogrules/catalogrules.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace cv::catalogrules {

const Error ErrNameNotSingleLine("name contains a line break, control or invisible formatting character");

Result<std::string> CheckSingleLineName(std::string_view name) {
  std::string_view s = TrimUnicodeSpace(name);
  if (!ValidUTF8(s)) return Fail(ErrNameNotSingleLine);
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = DecodeRune(s, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return Fail(ErrNameNotSingleLine);
    if (r == 0x2028 || r == 0x2029) return Fail(ErrNameNotSingleLine);
    if (r == 0x2066 || r == 0x2067 || r == 0x2068) {
      ++depth;
      continue;
    }
    if (r == 0x2069) {
      if (depth == 0) return Fail(ErrNameNotSingleLine);
      --depth;
      continue;
    }
    if ((r >= 0x200C && r <= 0x200F) || r == 0x061C) continue;
    if (r >= 0xE0100 && r <= 0xE01EF) return Fail(ErrNameNotSingleLine);
    if (u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) return Fail(ErrNameNotSingleLine);
  }
  if (depth != 0) return Fail(ErrNameNotSingleLine);
  return std::string(s);
}

bool ValidNetQuantity(std::optional<int64_t> value, std::optional<std::string_view> unit) {
  if (!value && !unit) return true;
  if (!value || !unit) return false;
  return *value > 0 && (*unit == "g" || *unit == "ml" || *unit == "ea");
}

}  // namespace cv::catalogrules
