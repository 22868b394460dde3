#pragma once
// How calls that run past their time limit hold a plug-in back. One such
// call holds the plug-in's sale-path asks back for kHoldBack: they fail at
// once instead of each waiting out the limit, so a stuck plug-in costs a
// basket one time limit, not one per line and scan. kStallAfter of them
// within kStallWindow stall the plug-in: the runtime then stops calling it
// at all (the registry remembers it, stalls_repo.h) until a manager retries
// it. Thread-safe; held by the runtime.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/time.h"

namespace cv::wasmrt {

inline constexpr std::chrono::seconds kHoldBack{15};
inline constexpr std::chrono::seconds kStallWindow{60};
inline constexpr int kStallAfter = 3;

class OverrunLog {
 public:
  // Records a call that ran out its time at now; true when it is the one
  // that stalls the plug-in (the kStallAfter-th within the window).
  bool Record(const std::string& plugin, Time now);
  // When the hold-back of the plug-in's last overrun ends, if after now.
  std::optional<Time> HeldBackUntil(const std::string& plugin, Time now) const;
  // The overruns within the window before now.
  int Recent(const std::string& plugin, Time now) const;
  // A fresh start for the plug-in (retried, reloaded, removed).
  void Forget(const std::string& plugin);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Time>> at_;
};

}  // namespace cv::wasmrt
