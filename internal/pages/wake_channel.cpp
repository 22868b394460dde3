/*
 * Keeps at most one wake in a flag under a mutex; TrySend sets it and Wait clears it.
 */
#include "internal/pages/wake_channel.h"

#include "internal/base/context.h"

namespace cv::pages {

bool WakeChannel::TrySend() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool WakeChannel::Wait(const Context& ctx, std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate filters out spurious wake-ups and catches a wake sent before the wait began.
  cv_.wait_for(lock, ctx.Token(), limit, [this] { return pending_; });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

}  // namespace cv::pages
