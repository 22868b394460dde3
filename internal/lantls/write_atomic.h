#pragma once
// The one writer of the TLS folder's files: a temporary file beside the target
// (".<name>.tmp<digits>"), flushed to the disk and renamed over it, so a crash
// leaves the old file or the new one, never part of one.

#include <sys/types.h>

#include <string_view>

#include "internal/base/error.h"

namespace cv::lantls {

// "lantls: write <path>: ..." on any failure; no temporary file remains.
Status writeAtomic(std::string_view path, std::string_view bytes, mode_t perm);

}  // namespace cv::lantls
