#pragma once
// "context: cause" with the cause kept inspectable, for the registry checks
// whose messages name what was being checked; and the early return of the
// record's readers and writers.

#include <string_view>

#include "internal/base/error.h"

namespace cv::plugins::manifest {

inline Error wrapf(std::string_view context, const Error& cause) {
  return Errorw(fmt::format("{}: {}", context, cause.message()), {cause});
}

// Returns the failed Status of expr from the enclosing function: the readers
// and writers of the record's members stop at the first failure.
#define CV_TRY(expr)               \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return st_;                  \
    }                              \
  } while (0)

}  // namespace cv::plugins::manifest
