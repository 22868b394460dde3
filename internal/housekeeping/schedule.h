#pragma once
// When the last full housekeeping sweep ran. One per housekeeping task, used
// by that task only (no lock).

#include <chrono>

#include "internal/base/time.h"

namespace cv::housekeeping {

class Schedule {
 public:
  // A full sweep is due when none ran yet or the last one is 24 hours or more back.
  bool Due(Time now) const { return last_ == Time{} || now - last_ >= std::chrono::hours(24); }
  void Ran(Time at) { last_ = at; }

 private:
  Time last_{};
};

}  // namespace cv::housekeeping
