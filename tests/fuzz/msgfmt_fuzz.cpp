// Message patterns as translators write them, formatted in locales with
// different plural rules, and printf-style formats with a few arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msgfmt/message.h"
#include "internal/msgfmt/printf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pattern(reinterpret_cast<const char*>(data), size);
  static const cv::msgfmt::Args args = {{"count", 3},      {"n", 1},          {"name", "Bread"},
                                        {"amount", 12.5},  {"total", "9.99"}, {"gender", "female"},
                                        {"zero", 0},       {"big", uint64_t{1} << 63}};
  if (auto msg = cv::msgfmt::Parse(pattern)) {
    // Only a crash or a sanitizer report counts, not the answer.
    for (const char* locale : {"en", "ar", "fa", "tr"}) (void)msg->Format(locale, args);
  }
  static const std::vector<cv::msgfmt::Value> values = {int64_t{-42}, "text", 3.25, true, uint64_t{7}};
  // Only a crash or a sanitizer report counts, not the answer.
  (void)cv::msgfmt::Sprintf(pattern, values);
  return 0;
}
