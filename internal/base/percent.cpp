#include "internal/base/percent.h"

namespace cv {

void AppendPercentEncoded(std::string& out, std::string_view s, const PercentEncoding& encoding) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs of kept bytes go in whole: most texts are mostly kept.
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (encoding.Keeps(c)) [[likely]] continue;
    out.append(run, static_cast<size_t>(p - run));
    if (c == ' ' && encoding.SpaceAsPlus()) {
      out.push_back('+');
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
    }
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

std::string PercentEncode(std::string_view s, const PercentEncoding& encoding) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, encoding);
  return out;
}

}  // namespace cv
