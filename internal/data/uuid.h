#pragma once
// Row ids: random (version 4) UUIDs in their 36-character lower-case text form.

#include <string>

namespace cv::data {

// From the system's cryptographic random source. Thread-safe.
std::string NewUUID();

}  // namespace cv::data
