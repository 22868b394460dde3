#pragma once
// An amount for a test, in minor units of the shop currency.

#include <cstdint>

#include "internal/money/money.h"

namespace cv::testsupport {

inline money::Money M(int64_t minor) { return money::Money::FromMinor(minor); }

}  // namespace cv::testsupport
