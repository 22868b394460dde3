/*
 * Keeps the process-wide window end in one atomic nanosecond count, which OpenOperatorWindow can
 * only raise and OperatorWindowOpen compares with now.
 */
#include "internal/cloud/operator_window.h"

#include <atomic>

#include "internal/clock/clock.h"

namespace cv::cloud {

namespace {

// Nanoseconds since the epoch; only ever moved later.
std::atomic<int64_t> g_until{0};

}  // namespace

void OpenOperatorWindow(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds(1)) return;
  int64_t want = (clock::Now() + d).time_since_epoch().count();
  int64_t seen = g_until.load();
  // A failed exchange reloads seen, so the loop ends once an equal or later end is stored.
  while (seen < want && !g_until.compare_exchange_weak(seen, want)) {
  }
}

Time OperatorWindowUntil() { return Time(std::chrono::nanoseconds(g_until.load())); }

bool OperatorWindowOpen(Time now) { return now < OperatorWindowUntil(); }

void ResetOperatorWindowForTest() { g_until.store(0); }

}  // namespace cv::cloud
