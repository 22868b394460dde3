#include "internal/base/json_string.h"

#include <array>

#include "internal/base/text.h"

namespace cv {

namespace {

// The ASCII characters a JSON string holds as they are, by byte.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
constexpr bool plain(unsigned char c) { return kPlain[c]; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&](unsigned c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
  };
  // Room for the text as it mostly is, written as it stands: one growth of
  // out at most, where a short key or value grew it two or three times.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters written as they are, appended at once.
    const size_t run = i;
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
    if (i > run) out.append(s.substr(run, i - run));
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': u(c); break;
        default:
          if (c < 0x20) {
            u(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) {
      out += "\xEF\xBF\xBD";
    } else if (r == 0x2028 || r == 0x2029) {
      u(r);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

}  // namespace cv
