#include "internal/logging/redact.h"

namespace cv::logging {

// The redaction rules come with the log pipeline; until then lines pass as they are.
std::string Redact(std::string_view line) { return std::string(line); }

}  // namespace cv::logging
