#pragma once
// The redactor every log line passes before it is written anywhere: signed web
// tokens, bearer and basic credentials, user and password in URLs, values of
// secret-looking keys, long token-like runs and card numbers become
// "[REDACTED]". A pure function, linear in the line's length; a redacted line
// redacts to itself. Safe from any thread.

#include <string>
#include <string_view>

namespace cv::logging {

// The line with credentials, secrets and card numbers replaced by "[REDACTED]".
std::string Redact(std::string_view line);

}  // namespace cv::logging
