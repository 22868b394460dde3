// Replacing the running server with a fresh start of its program file. The
// server is the Windows program, where a running process cannot replace itself
// in place; the operator closes and reopens it.
#include <string>

#include "internal/base/error.h"

namespace cv::procrestart {

Status ReExec(const std::string& /*program*/) {
  return Fail(Error("in-place process restart isn't available on Windows; close and reopen Corvane"));
}

}  // namespace cv::procrestart
