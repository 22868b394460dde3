#pragma once
// The key of a new basket line: a random (version 4) UUID in its 36-character
// text form. Thread-safe.

#include <string>

namespace cv::pos {

std::string NewLineKey();

}  // namespace cv::pos
