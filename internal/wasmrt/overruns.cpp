/*
 * Keeps two records under one mutex: the times of each plug-in's overruns, and for each plug-in
 * and event the overruns since the last call that ended in time. Record adds to both and judges
 * the stall, InTime clears only the event's run, and Forget clears both.
 */
#include "internal/wasmrt/overruns.h"

#include <algorithm>

namespace cv::wasmrt {

OverrunVerdict OverrunLog::Record(const std::string& plugin, const std::string& event, Time now) {
  std::lock_guard lk(mu_);
  auto& times = at_[plugin];
  while (!times.empty() && times.front() <= now - kStallWindow) times.pop_front();
  times.push_back(now);
  int& row = in_a_row_[{plugin, event}];
  ++row;
  // Only the call that reaches a count stalls; later ones find it stalled.
  const int within = static_cast<int>(times.size());
  if (within == kStallAfter) return {.stalls = true, .in_a_row = false, .count = within};
  // Overruns of one event at 0, 70 and 140 s never share a window, so within stays 1 while row
  // reaches 3 and stalls. If both reach 3 at once, the window's verdict above wins.
  if (row == kStallAfter && within < kStallAfter) return {.stalls = true, .in_a_row = true, .count = row};
  return {.count = std::max(within, row)};
}

void OverrunLog::InTime(const std::string& plugin, const std::string& event) {
  std::lock_guard lk(mu_);
  in_a_row_.erase({plugin, event});
}

std::optional<Time> OverrunLog::HeldBackUntil(const std::string& plugin, Time now) const {
  std::lock_guard lk(mu_);
  auto it = at_.find(plugin);
  if (it == at_.end() || it->second.empty()) return std::nullopt;
  Time until = it->second.back() + kHoldBack;
  if (until <= now) return std::nullopt;
  return until;
}

int OverrunLog::Recent(const std::string& plugin, Time now) const {
  std::lock_guard lk(mu_);
  auto it = at_.find(plugin);
  if (it == at_.end()) return 0;
  // Counts instead of dropping old times, since only Record prunes them.
  return static_cast<int>(std::count_if(it->second.begin(), it->second.end(),
                                        [&](Time t) { return t > now - kStallWindow; }));
}

void OverrunLog::Forget(const std::string& plugin) {
  std::lock_guard lk(mu_);
  at_.erase(plugin);
  for (auto it = in_a_row_.begin(); it != in_a_row_.end();) {
    it = it->first.first == plugin ? in_a_row_.erase(it) : std::next(it);
  }
}

}  // namespace cv::wasmrt
