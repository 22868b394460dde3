#pragma once
// Waiting in a test for something another thread or process brings about:
// the condition is polled every 20 ms until it holds or the limit passes.

#include <chrono>
#include <thread>

namespace cv::testsupport {

// How long a test waits for an event before it counts the case as hung. Only
// a hang reaches it: every wait ends as soon as its event happens, so it costs
// an idle machine nothing, and a machine busy with other work never decides a
// case by it.
inline constexpr std::chrono::seconds kHangLimit{120};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = kHangLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace cv::testsupport
