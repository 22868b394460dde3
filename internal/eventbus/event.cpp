/*
 * Implements the bounded hand-off between publishers and one consumer: a single mutex guards the
 * deque and the closed flag, and the condition variable wakes Pop when either changes.
 */
#include "internal/eventbus/event.h"

namespace cv::eventbus {

bool EventQueue::TryPush(Event e) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= kCapacity) return false;
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::Pop() {
  std::unique_lock lk(mu_);
  // The condition is tested under the lock before and after each sleep, so a spurious wake-up or
  // an earlier Close is handled.
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t EventQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace cv::eventbus
