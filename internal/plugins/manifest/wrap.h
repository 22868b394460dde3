#pragma once
// "context: cause" with the cause kept inspectable, for the registry checks
// whose messages name what was being checked.

#include <string_view>

#include "internal/base/error.h"

namespace cv::plugins::manifest {

inline Error wrapf(std::string_view context, const Error& cause) {
  return Errorw(fmt::format("{}: {}", context, cause.message()), {cause});
}

}  // namespace cv::plugins::manifest
