#pragma once
// When a till left alone gives back what its busy hours took. Fed the pool's
// use count and the time at each look, it answers whether to shed now: once
// per quiet spell (a whole period with fewer uses than quiet_below), never
// while busy, and again after a busy spell.

#include <chrono>
#include <cstdint>

namespace cv::app {

class IdleShed {
 public:
  using Time = std::chrono::steady_clock::time_point;
  IdleShed(std::chrono::nanoseconds period, uint64_t quiet_below, uint64_t uses, Time now)
      : period_(period), quiet_below_(quiet_below), seen_(uses), since_(now) {}

  bool Look(uint64_t uses, Time now) {
    // A look before the period is over measures no spell: a wake-up early
    // would otherwise call a busy minute quiet.
    if (now - since_ < period_) return false;
    const bool quiet = uses - seen_ < quiet_below_;
    seen_ = uses;
    since_ = now;
    const bool shed_now = quiet && !shed_;
    shed_ = quiet;
    return shed_now;
  }

 private:
  std::chrono::nanoseconds period_;
  uint64_t quiet_below_;
  uint64_t seen_;
  Time since_;
  bool shed_ = false;
};

}  // namespace cv::app
