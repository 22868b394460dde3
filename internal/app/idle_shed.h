#pragma once
// When a till left alone gives back what its busy hours took. Fed the pool's
// use count and the time at each look, it answers what to do now: shed (close
// the spare connections and hand the heap's free pages back) once per quiet
// spell (a whole period with fewer uses than quiet_below), and at every later
// quiet look only hand back what the heap freed since (the background work
// of a quiet till, a daily backup among it, frees memory after the shed too);
// nothing while busy, and a shed again after a busy spell.

#include <chrono>
#include <cstdint>

namespace cv::app {

class IdleShed {
 public:
  using Time = std::chrono::steady_clock::time_point;
  enum class Action { kNone, kShed, kTrim };
  IdleShed(std::chrono::nanoseconds period, uint64_t quiet_below, uint64_t uses, Time now)
      : period_(period), quiet_below_(quiet_below), seen_(uses), since_(now) {}

  Action Look(uint64_t uses, Time now) {
    // A look before the period is over measures no spell: a wake-up early
    // would otherwise call a busy minute quiet.
    if (now - since_ < period_) return Action::kNone;
    const bool quiet = uses - seen_ < quiet_below_;
    seen_ = uses;
    since_ = now;
    const Action act = !quiet ? Action::kNone : shed_ ? Action::kTrim : Action::kShed;
    shed_ = quiet;
    return act;
  }

 private:
  std::chrono::nanoseconds period_;
  uint64_t quiet_below_;
  uint64_t seen_;
  Time since_;
  bool shed_ = false;
};

}  // namespace cv::app
