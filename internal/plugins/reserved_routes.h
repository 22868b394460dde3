#pragma once
// The core's own route prefixes, which no plug-in page or menu entry may take.

#include <optional>
#include <string_view>

namespace cv::plugins {

// The first core prefix that equals route or starts it followed by "/".
// Routes are compared exactly as written.
std::optional<std::string_view> ReservedPageRoutePrefix(std::string_view route);

}  // namespace cv::plugins
