#pragma once
// The key of a new basket line: a random (version 4) UUID in its 36-character
// text form, its bits from the thread's pool of the random source (a key is
// made on every scan). Thread-safe.

#include <string>

namespace cv::pos {

std::string NewLineKey();

}  // namespace cv::pos
