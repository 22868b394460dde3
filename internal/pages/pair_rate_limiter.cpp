/*
 * Admits or refuses attempts by counting the recent ones of each source. Under one mutex, allow()
 * drops the times that have left the window, compares the remaining count with the limit and
 * records the attempt if it is admitted. sourceOf() derives a source key from a request.
 */
#include "internal/pages/pair_rate_limiter.h"

#include "internal/clock/clock.h"
#include "internal/languard/ip.h"
#include "platform/http/request.h"

namespace cv::pages {

namespace {

constexpr size_t kSweepAtSources = 256;

// A time exactly one window old counts as expired.
void dropOlder(std::deque<Time>& times, Time cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

}  // namespace

pairRateLimiter::pairRateLimiter(std::chrono::nanoseconds window, int max, Clock clock)
    : window_(window), max_(max), clock_(clock ? std::move(clock) : Clock(clock::Now)) {}

bool pairRateLimiter::allow(std::string_view source) {
  std::lock_guard lock(mu_);
  // Read under the lock, so times are appended in the order they were taken and dropOlder can stop
  // at the first one still inside the window.
  Time now = clock_();
  Time cutoff = now - window_;
  // A flood from many addresses must not grow the table without end.
  if (hits_.size() >= kSweepAtSources) {
    for (auto it = hits_.begin(); it != hits_.end();) {
      // The calling source is left out of the sweep, as its own times are trimmed below in any
      // case.
      if (it->first != source) dropOlder(it->second, cutoff);
      it = it->second.empty() && it->first != source ? hits_.erase(it) : std::next(it);
    }
  }
  auto it = hits_.find(source);
  if (it == hits_.end()) it = hits_.emplace(std::string(source), std::deque<Time>{}).first;
  dropOlder(it->second, cutoff);
  if (static_cast<int>(it->second.size()) >= max_) return false;
  it->second.push_back(now);
  return true;
}

std::string sourceOf(const http::Request& r) {
  if (auto hp = languard::SplitHostPort(r.remote_addr())) return std::string(hp->first);
  return r.remote_addr();
}

}  // namespace cv::pages
