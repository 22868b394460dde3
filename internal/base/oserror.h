#pragma once
// Errors of operating-system calls, worded the way the rest of the system words
// them ("open /x/till.log: permission denied"), with the errno kept as a detail
// for callers that must tell one cause from another.

#include <string_view>

#include "internal/base/error.h"

namespace cv {

struct Errno {
  int value = 0;
};

// "<op> <path>: <description>"; without a path "<op>: <description>".
Error OSError(std::string_view op, std::string_view path, int err);

// The errno behind an error anywhere in its chain, or 0.
int ErrnoOf(const Error& e);

// Writes all of bytes to fd, again after an interrupted call; "write: ..." on failure.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace cv
