#pragma once
// The redactor every log line passes before it is written anywhere.

#include <string>
#include <string_view>

namespace cv::logging {

// The line with credentials, secrets and card numbers replaced by "[REDACTED]".
std::string Redact(std::string_view line);

}  // namespace cv::logging
