#pragma once
// The conditions the counter order store's callers test for, by identity
// through any wrapping (cv::Is).

#include "internal/base/error.h"

namespace cv::counterorders {

// Every number a creation tried was taken by the time its row went in (as
// many tries as this till's block of numbers holds); nothing was recorded.
extern const Error ErrNoFreeDisplayNo;  // "no free counter order number"

}  // namespace cv::counterorders
