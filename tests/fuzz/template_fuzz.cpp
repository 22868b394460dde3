// A template text as a shop would write its own, parsed with a few functions
// of the kind pages use and, when it parses, run on a small page's data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cv::tmpl::List;
  using cv::tmpl::Map;
  using cv::tmpl::Value;
  static const cv::tmpl::FuncMap funcs = {
      {"T", [](std::string_view key) { return std::string(key); }},
      {"money", [](int64_t minor) { return std::to_string(minor / 100) + "." + std::to_string(minor % 100); }},
      {"upper", [](std::string s) {
         for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
         return s;
       }}};
  static const Value page = Map{{"title", "Till"},
                                {"user", "Ana <b>"},
                                {"basket", Map{{"Total", 1250}, {"Lines", List{Map{{"Name", "Bread"}, {"Qty", 2}}, Value()}}}},
                                {"empty", List{}}};
  std::string text(reinterpret_cast<const char*>(data), size);
  auto set = cv::tmpl::Set::ParseText("shop.html", std::move(text), funcs);
  if (!set) return 0;
  // Only a crash or a sanitizer report counts, not the answer.
  for (const auto& name : set->Names()) (void)set->ExecuteToString(name, page);
  return 0;
}
