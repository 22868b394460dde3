/*
 * Meters calls with one token bucket per plug-in, topped up from the time passed since its last
 * use, so no timer is needed. One mutex covers the clock, the buckets and the audit times.
 */
#include "internal/wasmrt/publish_rules.h"

#include "internal/clock/clock.h"

namespace cv::wasmrt {

RateLimiter::RateLimiter(double burst, double rate, Clock now) : burst_(burst), rate_(rate), now_(std::move(now)) {}

Time RateLimiter::now() const { return now_ ? now_() : clock::Now(); }

void RateLimiter::SetClock(Clock now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

bool RateLimiter::Allow(const std::string& plugin) {
  std::lock_guard lk(mu_);
  Time t = now();
  auto [it, fresh] = buckets_.try_emplace(plugin, Bucket{burst_, t});
  Bucket& b = it->second;
  if (!fresh && t > b.last) {
    double secs = std::chrono::duration<double>(t - b.last).count();
    // At 40 and 20, an empty bucket asked again after 500 ms gets 0.5 * 20 = 10 tokens. The cap
    // keeps a long idle spell from saving up more than one burst.
    b.tokens = std::min(burst_, b.tokens + secs * rate_);
  }
  b.last = t;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool RateLimiter::ShouldAuditDrop(const std::string& plugin) {
  std::lock_guard lk(mu_);
  Time t = now();
  auto it = drop_audited_.find(plugin);
  if (it != drop_audited_.end() && t - it->second < std::chrono::seconds(1)) return false;
  drop_audited_[plugin] = t;
  return true;
}

void RateLimiter::Forget(const std::string& plugin) {
  std::lock_guard lk(mu_);
  buckets_.erase(plugin);
  drop_audited_.erase(plugin);
}

RateLimiter NewPublishRateLimiter() { return RateLimiter(40, 20); }

}  // namespace cv::wasmrt
