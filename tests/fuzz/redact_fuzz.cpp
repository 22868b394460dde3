// The redactor every log line passes: any line, and a redacted line must
// redact to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/logging/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string once = cv::logging::Redact(line);
  if (cv::logging::Redact(once) != once) __builtin_trap();
  return 0;
}
