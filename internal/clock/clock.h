#pragma once
// The pinnable clock. Now is the system time, unless "CV_DOCS_SHOTS_NOW" holds an
// RFC 3339 time (read once, for documentation screenshots): then the clock stands
// still at that instant. Tests pin it with ScopedPin. Safe from any thread.

#include <chrono>

#include "internal/base/time.h"

namespace cv::clock {

Time Now();

// Pins Now to a given instant for the life of the object (tests only). Pins nest:
// the innermost wins, and the previous one is back when it ends.
class ScopedPin {
 public:
  explicit ScopedPin(Time at);
  ~ScopedPin();
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

  // Moves the pinned instant on.
  void Advance(std::chrono::nanoseconds d);
  void Set(Time at);

 private:
  long long previous_;
  bool had_previous_;
};

}  // namespace cv::clock
