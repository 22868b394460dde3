#pragma once
// Two pieces of work timed side by side in one benchmark loop, each
// iteration adding one run of each: what a benchmark weighs against a
// reference measured in the same run. Report gives each side's mean and
// their ratio as counters.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace cv::benchsupport {

class PairedTiming {
 public:
  using Clock = std::chrono::steady_clock;
  using Unit = std::chrono::duration<double, std::micro>;

  // Times fn into the measured side or the reference side.
  template <class Fn>
  auto Measured(Fn&& fn) {
    return timed(measured_, std::forward<Fn>(fn));
  }
  template <class Fn>
  auto Reference(Fn&& fn) {
    return timed(reference_, std::forward<Fn>(fn));
  }

  // "<measured>_us", "<reference>_us" (means over runs, or over the
  // iterations when runs is 0) and "<ratio>".
  void Report(benchmark::State& state, const std::string& measured, const std::string& reference,
              const std::string& ratio, double runs = 0) const {
    const double n = runs > 0 ? runs : static_cast<double>(state.iterations());
    state.counters[measured + "_us"] = Unit(measured_).count() / n;
    state.counters[reference + "_us"] = Unit(reference_).count() / n;
    state.counters[ratio] =
        std::chrono::duration<double>(measured_).count() / std::chrono::duration<double>(reference_).count();
  }

 private:
  template <class Fn>
  static auto timed(Clock::duration& into, Fn&& fn) {
    struct adder {
      Clock::duration& into;
      Clock::time_point t0 = Clock::now();
      ~adder() { into += Clock::now() - t0; }
    } add{into};
    return fn();
  }

  Clock::duration measured_{}, reference_{};
};

}  // namespace cv::benchsupport
