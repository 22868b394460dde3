#pragma once
// Signals that something about pairing changed, from the places that change
// pair requests to the open pairing streams. A signal carries nothing: the
// receiver looks again. Signals that arrive while a receiver is busy merge
// into one, and the publisher never waits for a receiver.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/context.h"

namespace cv::pairingpush {

// One receiver's signal slot: at most one signal pending, then closed for
// good. Thread-safe.
class Signal {
 public:
  enum class Wake { kSignal, kClosed, kTimeout };

  // Leaves a signal when none is pending; false when one was (or closed).
  bool Offer();
  // A pending signal is taken first; a closed slot then answers kClosed.
  // kTimeout when `until` passes or ctx ends first.
  Wake WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point until);
  bool Closed() const;
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// Thread-safe; an unsubscribe function may outlive the broadcaster.
class Broadcaster {
 public:
  struct Subscription {
    std::shared_ptr<Signal> Slot;  // null when the broadcaster was full
    // Removes the subscriber and closes its slot; again, or after Close, it
    // does nothing.
    std::function<void()> Unsubscribe;
    bool Ok = false;
  };

  explicit Broadcaster(size_t max_subscribers);
  ~Broadcaster();
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // After Close: a slot already closed, and ok. With max subscribers held:
  // no slot and not ok.
  Subscription Subscribe();
  // One signal offered to every subscriber; a slot already holding one is
  // left as it is.
  void Publish();
  // Publishes once more at that time, on the broadcaster's one timer thread;
  // timers still waiting at Close are dropped.
  void PublishAt(std::chrono::steady_clock::time_point when);
  // Removes every subscriber and closes its slot; a second call does nothing.
  void Close();
  size_t Subscribers() const;

 private:
  struct State {
    mutable std::mutex mu;
    uint64_t next = 0;
    size_t max = 0;
    std::map<uint64_t, std::shared_ptr<Signal>> subs;
    bool closed = false;
    std::multiset<std::chrono::steady_clock::time_point> timers;
    std::condition_variable timer_cv;
  };
  void stopTimer();
  std::shared_ptr<State> state_;
  std::mutex timer_mu_;  // guards timer_
  std::thread timer_;
};

}  // namespace cv::pairingpush
