#pragma once
// Row identifiers made at run time: random (version 4) UUIDs in their
// 36-character lower-case text form. Thread-safe.

#include <string>

#include "internal/base/error.h"

namespace cv::data {

// Fails only when the cryptographic random source does.
Result<std::string> NewUUID();

}  // namespace cv::data
