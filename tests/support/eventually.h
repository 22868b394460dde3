#pragma once
// Waiting in a test for something another thread or process brings about:
// the condition is polled every 20 ms until it holds or the limit passes.

#include <chrono>
#include <thread>

namespace cv::testsupport {

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace cv::testsupport
