#pragma once
// A number that moves after every SetDataDir (paths.h), cheaper to compare
// on every render than the folder itself.

#include <cstdint>

namespace cv::paths {

uint64_t DataDirStamp();

}  // namespace cv::paths
