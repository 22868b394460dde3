#pragma once
// The cloud sync agent's operator window: while it is open the agent checks
// in as a till that an operator is driving right now (so the cloud answers
// set-up work at once rather than on the idle schedule). Screens open it
// after something the operator did needs the cloud soon, such as a stored
// marketplace registration. One window for the process; safe from any thread.

#include <chrono>

#include "internal/base/time.h"

namespace cv::cloud {

// Extends the window to at least now plus d; a d below one nanosecond does nothing.
void OpenOperatorWindow(std::chrono::nanoseconds d);
// The end of the window; the zero time when it was never opened.
Time OperatorWindowUntil();
// Whether the window is open at now.
bool OperatorWindowOpen(Time now);
// Tests only: closes the window.
void ResetOperatorWindowForTest();

}  // namespace cv::cloud
