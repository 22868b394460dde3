/*
 * Gives every subscriber a slot of its own; a publish marks each slot and moves on without waiting
 * for its reader. Delayed publishes sit in a sorted set that one thread, started by the first of
 * them, works through. That thread and the unsubscribe functions reach the shared State, not the
 * Broadcaster itself. Where both locks are held, State's mutex is taken first and the slot's
 * second.
 */
#include "internal/pairingpush/broadcaster.h"

namespace cv::pairingpush {

bool Signal::Offer() {
  {
    std::lock_guard lk(mu_);
    if (closed_ || pending_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

Signal::Wake Signal::WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, ctx.Token(), until, [&] { return closed_ || pending_; });
  if (pending_) {
    pending_ = false;
    return Wake::kSignal;
  }
  return closed_ ? Wake::kClosed : Wake::kTimeout;
}

bool Signal::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Signal::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Broadcaster::Broadcaster(size_t max_subscribers) : state_(std::make_shared<State>()) {
  state_->max = max_subscribers;
}

Broadcaster::Subscription Broadcaster::Subscribe() {
  std::lock_guard lk(state_->mu);
  if (state_->closed) {
    auto slot = std::make_shared<Signal>();
    slot->Close();
    return {.Slot = std::move(slot), .Unsubscribe = [] {}, .Ok = true};
  }
  if (state_->subs.size() >= state_->max) return {.Slot = nullptr, .Unsubscribe = [] {}, .Ok = false};
  const uint64_t id = state_->next++;
  auto slot = std::make_shared<Signal>();
  state_->subs.emplace(id, slot);
  // Weak, so an unsubscribe function kept after the broadcaster is gone does not keep the State
  // alive; it finds nothing to lock and returns.
  std::weak_ptr<State> weak = state_;
  return {.Slot = std::move(slot),
          .Unsubscribe =
              [weak, id] {
                auto state = weak.lock();
                if (!state) return;
                std::lock_guard lk(state->mu);
                auto it = state->subs.find(id);
                if (it == state->subs.end()) return;
                it->second->Close();
                state->subs.erase(it);
              },
          .Ok = true};
}

void Broadcaster::Publish() {
  std::lock_guard lk(state_->mu);
  for (auto& [id, slot] : state_->subs) slot->Offer();
}

void Broadcaster::PublishAt(std::chrono::steady_clock::time_point when) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    state_->timers.insert(when);
    state_->timer_cv.notify_all();
  }
  std::lock_guard lk(timer_mu_);
  if (timer_.joinable()) return;
  timer_ = std::thread([state = state_] {
    std::unique_lock lk(state->mu);
    while (!state->closed) {
      if (state->timers.empty()) {
        state->timer_cv.wait(lk);
        continue;
      }
      // Looked up again on each pass, because the wait releases the lock and an earlier time may
      // be added: with one timer an hour away, a new one due now wakes the thread and goes first.
      auto first = *state->timers.begin();
      if (std::chrono::steady_clock::now() < first) {
        state->timer_cv.wait_until(lk, first);
        continue;
      }
      state->timers.erase(state->timers.begin());
      for (auto& [id, slot] : state->subs) slot->Offer();
    }
  });
}

void Broadcaster::Close() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [id, slot] : state_->subs) slot->Close();
    state_->subs.clear();
    state_->timers.clear();
    state_->timer_cv.notify_all();
  }
  // Called after State's mutex is released: the timer thread needs that mutex to see closed and
  // end, so joining while holding it would deadlock.
  stopTimer();
}

void Broadcaster::stopTimer() {
  std::lock_guard lk(timer_mu_);
  if (timer_.joinable()) timer_.join();
}

Broadcaster::~Broadcaster() {
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->timer_cv.notify_all();
  }
  stopTimer();
}

size_t Broadcaster::Subscribers() const {
  std::lock_guard lk(state_->mu);
  return state_->subs.size();
}

}  // namespace cv::pairingpush
