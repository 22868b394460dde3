#pragma once
// Test seams of the key store.

#include <functional>

namespace cv::offsite {

// Replaces the rename that commits a key file (nullptr restores the real one).
void setKeyRenameForTest(std::function<int(const char* from, const char* to)> rename);

}  // namespace cv::offsite
