#pragma once
// The process's resident high-water mark, for benchmarks that bound memory.

#include <fstream>
#include <string>

namespace cv::bench {

// The resident high-water mark since the last reset (Linux: VmHWM), in KiB.
inline long peakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
// Resets the mark to the current resident size and returns it.
inline long resetPeakRSSKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peakRSSKiB();
}

}  // namespace cv::bench
