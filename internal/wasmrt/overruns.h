#pragma once
// How calls that run past their time limit hold a plug-in back. One such
// call holds the plug-in's sale-path asks back for kHoldBack: they fail at
// once instead of each waiting out the limit, so a stuck plug-in costs a
// basket one time limit, not one per line and scan. kStallAfter of them
// within kStallWindow stall the plug-in, and so do kStallAfter calls of one
// event in a row with none of that event ending in time between them,
// however far apart: an asker that remembers a failure for a while (the tax
// rates' 30 s) asks a stuck plug-in too seldom for the window, yet the
// plug-in fails every time it is asked. A stalled plug-in is called no more
// (the registry remembers it, stalls_repo.h) until a manager retries it.
// Thread-safe; held by the runtime.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/time.h"

namespace cv::wasmrt {

inline constexpr std::chrono::seconds kHoldBack{15};
inline constexpr std::chrono::seconds kStallWindow{60};
inline constexpr int kStallAfter = 3;

// What one more overrun does to the plug-in.
struct OverrunVerdict {
  bool stalls = false;    // this overrun stops the plug-in
  bool in_a_row = false;  // by the run of one event's calls, not the window
  int count = 0;          // the overruns that stop it
};

class OverrunLog {
 public:
  // Records a call for event that ran out its time at now; stalls is set on
  // the one overrun that reaches kStallAfter (within the window, or in a row
  // for the event); later ones find the plug-in stalled.
  OverrunVerdict Record(const std::string& plugin, const std::string& event, Time now);
  // A call for event ended within its time: the event's run starts afresh.
  void InTime(const std::string& plugin, const std::string& event);
  // When the hold-back of the plug-in's last overrun ends, if after now.
  std::optional<Time> HeldBackUntil(const std::string& plugin, Time now) const;
  // The overruns within the window before now.
  int Recent(const std::string& plugin, Time now) const;
  // A fresh start for the plug-in (retried, reloaded, removed).
  void Forget(const std::string& plugin);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Time>> at_;
  std::map<std::pair<std::string, std::string>, int> in_a_row_;
};

}  // namespace cv::wasmrt
