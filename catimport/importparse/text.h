#pragma once
// Text helpers of the import parsers: the white space of Unicode trimmed (fast
// for the ASCII cells of most files) and simple Unicode lower-casing, which
// header matching, yes/no cells and the backup reader's picture paths need.
// Used by the import's readers only.

#include <string>
#include <string_view>

namespace cv::importparse {

// The UTF-8 byte order mark some spreadsheet programs put before a header.
inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view trimSpaceEnds(std::string_view s);

// Most cells start and end with a printable ASCII character, which leaves
// nothing to trim: that test is inline, the rest is not.
inline std::string_view trimSpace(std::string_view s) {
  if (!s.empty()) {
    const auto first = static_cast<unsigned char>(s.front()), last = static_cast<unsigned char>(s.back());
    if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return s;
  }
  return trimSpaceEnds(s);
}
std::string lowerText(std::string_view s);

}  // namespace cv::importparse
