#include "internal/pages/csv_field.h"

namespace cv::pages {

std::string csvField(std::string_view v) {
  bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
  if (!quote) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string formulaGuarded(std::string_view v) {
  if (v.empty() || v == "-") return std::string(v);
  char c = v.front();
  if (c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') return "'" + std::string(v);
  return std::string(v);
}

}  // namespace cv::pages
