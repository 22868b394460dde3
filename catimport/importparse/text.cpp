/*
 * Trims and lower-cases text byte by byte while it is ASCII and turns to the Unicode routines only
 * for bytes of 0x80 and above.
 */
#include "catimport/importparse/text.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace cv::importparse {

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trimSpaceEnds(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80 && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80 && asciiSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return s;
  // The ASCII spaces are gone, so ASCII at both ends means nothing is left to trim. A higher byte
  // may belong to a space such as U+00A0, with more ASCII spaces behind it.
  if (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80) return s;
  return TrimUnicodeSpace(s);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    // Bytes that do not decode are copied unchanged, so malformed text keeps its content.
    if (r == static_cast<char32_t>(-1)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

}  // namespace cv::importparse
