#include "internal/pages/csv_field.h"

namespace cv::pages {

namespace {

// Whether v begins with white space: ASCII, or the Unicode spaces (NEL,
// no-break space, the space separators, line and paragraph separators) a
// reader that trims would take off.
bool startsWithSpace(std::string_view v) {
  if (v.empty()) return false;
  const unsigned char c = v[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  auto at = [&v](size_t i) { return i < v.size() ? static_cast<unsigned char>(v[i]) : 0; };
  if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0;
  if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80;
  if (c == 0xE2 && at(1) == 0x80) return (at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF;
  if (c == 0xE2) return at(1) == 0x81 && at(2) == 0x9F;
  if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80;
  return false;
}

}  // namespace

std::string csvField(std::string_view v) {
  // "\." alone is quoted too: a database bulk loader reads it as the end of
  // the data.
  bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos || startsWithSpace(v) || v == "\\.";
  if (!quote) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csvSafe(std::string_view v) {
  if (v.empty() || v == "-") return std::string(v);
  char c = v.front();
  if (c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') return "'" + std::string(v);
  return std::string(v);
}

std::string csvRecord(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    out += csvField(f);
  }
  out += '\n';
  return out;
}

}  // namespace cv::pages
