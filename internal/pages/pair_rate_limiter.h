#pragma once
// A sliding-window limiter of attempts per source address, for the pairing
// and first-run routes anyone on the network can reach. Allowed attempts are
// recorded; refused ones are not. Safe from any thread.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace cv::http {
class Request;
}

namespace cv::pages {

class pairRateLimiter {
 public:
  using Clock = std::function<Time()>;
  // No clock: the till's clock.
  pairRateLimiter(std::chrono::nanoseconds window, int max, Clock clock = nullptr);

  bool allow(std::string_view source);

 private:
  std::mutex mu_;
  std::chrono::nanoseconds window_;
  int max_;
  std::map<std::string, std::deque<Time>, std::less<>> hits_;  // guarded by mu_
  Clock clock_;
};

// The host part of the connection's remote address (the whole address when
// it has no port). Forwarding headers are not consulted.
std::string sourceOf(const http::Request& r);

}  // namespace cv::pages
