#pragma once
// A wake-up of a background task with room for one: a wake while one is
// pending is dropped, and the woken task does its whole work once. Safe from
// any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cv {
class Context;
}

namespace cv::pages {

class WakeChannel {
 public:
  // Never blocks; false when a wake was already pending.
  bool TrySend();
  // Takes the pending wake, waiting up to limit or until ctx ends; true when one was taken.
  bool Wait(const Context& ctx, std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace cv::pages
