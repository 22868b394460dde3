#include "internal/paths/program_path.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/oserror.h"

namespace cv::paths {

namespace {

Result<std::string> readOwnLink() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(OSError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

const Result<std::string>& resolvedAtStart() {
  static const Result<std::string> path = readOwnLink();
  return path;
}

// Programs that never ask early (tools, tests) still resolve before main runs.
[[maybe_unused]] const bool program_path_pinned = (resolvedAtStart(), true);

}  // namespace

Result<std::string> ProgramPath() { return resolvedAtStart(); }

}  // namespace cv::paths
