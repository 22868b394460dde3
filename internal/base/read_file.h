#pragma once
// The whole content of a file, with the operating system's error worded like
// every other ("open /x/key.pem: no such file or directory", errno kept).

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {

Result<std::string> ReadFile(std::string_view path);

}  // namespace cv
