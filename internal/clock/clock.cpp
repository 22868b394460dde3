/*
 * Answers the current time from the first source that applies: a test pin held in two atomics,
 * then an instant taken from the environment, then the system clock. Each pin keeps the state it
 * found and puts it back when destroyed, so nested pins must end in reverse order of creation.
 */
#include "internal/clock/clock.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/base/text.h"

namespace cv::clock {

namespace {

std::optional<Time> DocsShotsNow() {
  // A missing or unparsable value is remembered as nullopt too, so setting the variable after the
  // first unpinned Now has no effect.
  static const std::optional<Time> pinned = [] () -> std::optional<Time> {
    const char* v = std::getenv("CV_DOCS_SHOTS_NOW");
    if (!v) return std::nullopt;
    auto parsed = ParseRFC3339(TrimSpace(v));
    if (!parsed) return std::nullopt;
    return parsed->time;
  }();
  return pinned;
}

// Nanoseconds since the epoch of the test pin; valid while test_pinned is set.
std::atomic<long long> test_pin{0};
std::atomic<bool> test_pinned{false};

}  // namespace

Time Now() {
  if (test_pinned.load(std::memory_order_acquire)) {
    return Time(std::chrono::nanoseconds(test_pin.load(std::memory_order_acquire)));
  }
  if (auto p = DocsShotsNow()) return *p;
  return ToTime(std::chrono::system_clock::now());
}

ScopedPin::ScopedPin(Time at) : previous_(test_pin.load()), had_previous_(test_pinned.load()) {
  test_pin.store(at.time_since_epoch().count());
  // Stored after the instant, with release: a thread that sees the flag through the acquire load
  // in Now also sees the new instant.
  test_pinned.store(true, std::memory_order_release);
}

ScopedPin::~ScopedPin() {
  test_pin.store(previous_);
  test_pinned.store(had_previous_, std::memory_order_release);
}

void ScopedPin::Advance(std::chrono::nanoseconds d) { test_pin.fetch_add(d.count()); }

void ScopedPin::Set(Time at) { test_pin.store(at.time_since_epoch().count()); }

}  // namespace cv::clock
