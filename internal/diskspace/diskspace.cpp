/*
 * Reads a volume's size and free space through statvfs and judges whether the space is low. Low()
 * compares against Floor(), and neither touches the disk.
 */
#include "internal/diskspace/diskspace.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/base/oserror.h"
#include "internal/base/text.h"

namespace cv::diskspace {

const Error ErrNoProbe("diskspace: no free-space probe on this platform");

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kFloorMax = 5 * kGiB;
constexpr uint64_t kFloorMin = 500 * kMiB;

bool Roomy() {
  // An unset or unparsable value counts as off.
  static const bool on = [] {
    const char* v = std::getenv("CV_DOCS_SHOTS_DISK_ROOMY");
    bool b = false;
    return v && ParseBool(TrimSpace(v), b) && b;
  }();
  return on;
}

}  // namespace

Result<Usage> Probe(std::string_view path) {
  if (Roomy()) return Usage{32 * kGiB, 64 * kGiB};
  struct statvfs st{};
  std::string p(path);
  if (::statvfs(p.c_str(), &st) != 0) return Fail(OSError("statfs", p, errno));
  // Widened before multiplying, so large volumes don't overflow where the block counts are
  // narrower than 64 bits.
  return Usage{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

// 4 GiB gives about 410 MiB, raised to 500 MiB; 100 GiB gives 10 GiB, cut to 5 GiB.
uint64_t Floor(uint64_t total) { return std::clamp(total / 10, kFloorMin, kFloorMax); }

bool Low(uint64_t free, uint64_t total) { return free < Floor(total); }

}  // namespace cv::diskspace
