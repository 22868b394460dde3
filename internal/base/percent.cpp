#include "internal/base/percent.h"

namespace cv {

void AppendPercentEncoded(std::string& out, std::string_view s, const PercentEncoding& encoding) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs of kept bytes go in whole: most texts are mostly kept.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;
  for (;;) {
    // Eight bytes a step while all of them are kept, one test for all eight;
    // then byte by byte to the one that is not.
    while (end - p >= 8 && encoding.KeepsAll8(p)) p += 8;
    while (p != end && encoding.Keeps(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) return;
    const unsigned char c = *p;
    if (c == ' ' && encoding.SpaceAsPlus()) {
      out.push_back('+');
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
    }
    run = ++p;
  }
}

std::string PercentEncode(std::string_view s, const PercentEncoding& encoding) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, encoding);
  return out;
}

}  // namespace cv
