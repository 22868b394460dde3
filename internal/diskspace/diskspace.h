#pragma once
// Free and total space of the volume that holds a path, and the low-disk rule
// that housekeeping and the disk-space chip apply. Safe from any thread.

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace cv::diskspace {

struct Usage {
  uint64_t Free = 0;   // bytes the caller may still use
  uint64_t Total = 0;  // size of the volume
};

// "diskspace: no free-space probe on this platform": callers read it as "no
// answer", not as a failure worth logging.
extern const Error ErrNoProbe;

// The volume's usage. With "CV_DOCS_SHOTS_DISK_ROOMY" on (read once, at the
// first call) it answers 32 GiB free of 64 GiB for any path without touching
// the disk, for documentation screenshots.
Result<Usage> Probe(std::string_view path);

// The low-disk floor of a volume: a tenth of the total, at most 5 GiB and at
// least 500 MiB.
uint64_t Floor(uint64_t total);
// Below the floor.
bool Low(uint64_t free, uint64_t total);

}  // namespace cv::diskspace
