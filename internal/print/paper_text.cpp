#include "internal/print/paper_text.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace cv::print {

namespace {

constexpr char32_t kInvalid = static_cast<char32_t>(-1);

bool unshowable(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E); }

}  // namespace

bool zeroWidth(char32_t r) {
  if (r == 0x200C || r == 0x200D) return true;
  if (r < 0x300) return false;  // no mark below the combining diacritics
  int8_t type = u_charType(static_cast<UChar32>(r));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

int DisplayWidth(std::string_view s) {
  int width = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r == kInvalid || !zeroWidth(r)) ++width;
  }
  return width;
}

std::string paperText(std::string_view s) {
  // Most texts are clean: find the first character that is not, and copy once.
  size_t first = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    char32_t r = DecodeRune(s, i);
    if (r == kInvalid || unshowable(r)) {
      first = at;
      break;
    }
  }
  if (first == s.size()) return std::string(s);
  std::string out(s.substr(0, first));
  out.reserve(s.size());
  for (size_t i = first; i < s.size();) {
    size_t at = i;
    char32_t r = DecodeRune(s, i);
    if (r == kInvalid) {
      out += '?';
    } else if (unshowable(r)) {
      out += ' ';
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

}  // namespace cv::print
