#pragma once
// How the main till holds back a source that keeps presenting wrong sync
// bearers: the 20th failure within 60 s locks the source out for 60 s, during
// which nothing more is counted; afterwards its count starts from zero.
// Loopback and empty addresses are never counted. At most 4096 sources are
// remembered: when full, sources idle for a window go first, then the one
// idle longest, so a flood of new addresses never lifts a lock-out it did not
// outlast. Safe from any thread.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace cv::fleet {

// False for "" and for a loopback IP address; true for anything else, also
// for text that is no address.
bool limitedIP(std::string_view addr);

class bearerFailureLimiter {
 public:
  using Clock = std::function<Time()>;
  static constexpr int kThreshold = 20;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLockout{60};
  static constexpr size_t kMaxSources = 4096;

  // No clock: the till's clock.
  explicit bearerFailureLimiter(Clock clock = nullptr);

  // Counts one failure of the source.
  void fail(std::string_view addr);
  // How long the source stays locked out; zero when it is not.
  std::chrono::nanoseconds retryAfter(std::string_view addr);
  size_t sources();

 private:
  struct ipFailures {
    std::deque<Time> times;  // inside the window, oldest first
    Time until{};            // end of the lock-out; zero when never locked
    Time last{};             // the latest failure counted
  };
  void makeRoomLocked(Time now);

  std::mutex mu_;
  Clock clock_;
  std::map<std::string, ipFailures, std::less<>> by_source_;  // mu_
};

// Whether a till enrolled at enrolled_at ("YYYY-MM-DD HH:MM:SS" UTC or RFC
// 3339) may still withdraw at now: from 60 s before to 900 s after, both
// included. An unreadable time is outside.
bool withinJoinWithdrawWindow(std::string_view enrolled_at, Time now);

}  // namespace cv::fleet
