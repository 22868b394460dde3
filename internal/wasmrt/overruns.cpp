#include "internal/wasmrt/overruns.h"

#include <algorithm>

namespace cv::wasmrt {

bool OverrunLog::Record(const std::string& plugin, Time now) {
  std::lock_guard lk(mu_);
  auto& times = at_[plugin];
  while (!times.empty() && times.front() <= now - kStallWindow) times.pop_front();
  times.push_back(now);
  // Only the call that reaches the count stalls; later ones find it stalled.
  return static_cast<int>(times.size()) == kStallAfter;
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
  return static_cast<int>(std::count_if(it->second.begin(), it->second.end(),
                                        [&](Time t) { return t > now - kStallWindow; }));
}

void OverrunLog::Forget(const std::string& plugin) {
  std::lock_guard lk(mu_);
  at_.erase(plugin);
}

}  // namespace cv::wasmrt
