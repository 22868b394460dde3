#include "internal/buildinfo/buildinfo.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/base/time.h"

namespace cv::buildinfo {

namespace {

// Stored as a plain array so the marker survives in the binary where tools can find it.
[[gnu::used]] volatile const char kChannelStamp[] = "cv-channel:" CV_CHANNEL;
// The version the same way: read from the program's bytes at run time, so a
// release stamped after the build reports what it was stamped with.
[[gnu::used]] volatile const char kVersionStamp[] = "cv-version:" CV_VERSION;

std::mutex channel_mu;

std::string_view StampText() {
  return std::string_view(const_cast<const char*>(kChannelStamp), sizeof(kChannelStamp) - 1);
}

// A stamp that contradicts the compiled channel means the file was re-stamped
// wrongly: stop before anything else runs.
const bool kChannelChecked = [] {
  std::string_view stamp = StampText();
  if (stamp.empty()) return true;
  std::string_view rest = stamp;
  constexpr std::string_view kMarker = "cv-channel:";
  if (rest.substr(0, kMarker.size()) == kMarker) rest.remove_prefix(kMarker.size());
  if (rest != std::string_view(CV_CHANNEL)) {
    std::fprintf(stderr, "buildinfo: Channel %s does not match ChannelStamp %.*s\n", CV_CHANNEL,
                 static_cast<int>(stamp.size()), stamp.data());
    std::exit(1);
  }
  return true;
}();

}  // namespace

std::string_view Version() {
  static const std::string v = [] {
    std::string s;
    for (size_t i = sizeof("cv-version:") - 1; i + 1 < sizeof(kVersionStamp) && kVersionStamp[i]; ++i) s += kVersionStamp[i];
    return s;
  }();
  return v;
}
std::string_view BuildTime() { return CV_BUILD_TIME; }
std::string_view Channel() { return CV_CHANNEL; }
std::string_view ChannelStamp() { return StampText(); }

std::string CurrentChannel() {
  std::lock_guard lock(channel_mu);
  std::string_view c = Channel();
  if (c == "direct" || c == "appstore" || c == "play" || c == "sideload") return std::string(c);
  return "appstore";
}

bool newerThan(std::string_view a, std::string_view b) {
  auto ta = ParseRFC3339(a);
  if (!ta) return false;
  auto tb = ParseRFC3339(b);
  if (!tb) return true;
  return ta->time > tb->time;
}

}  // namespace cv::buildinfo
