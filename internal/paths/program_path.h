#pragma once
// The running program's own file. Read from the process once, the first time
// it is asked for (the program's main asks first thing), and kept: once an
// update has put another file at that path the process's own link names the
// replaced file (ending in " (deleted)"), while the path is still where the
// program lives. Safe from any thread.

#include <string>

#include "internal/base/error.h"

namespace cv::paths {

// The absolute path of the running program as it was when the process started.
Result<std::string> ProgramPath();

}  // namespace cv::paths
