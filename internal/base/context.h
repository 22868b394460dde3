#pragma once
// Cancellation and deadlines for anything that blocks. A Context is a cheap
// handle (one shared pointer); children are cancelled with their parent. A
// deadline fires the context's stop token at that time, so code that waits on
// the token also wakes at the deadline. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace cv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done, else nothing.
  std::optional<Error> Err() const;
  // Stop token that fires when the context is done (an empty token for Background).
  std::stop_token Token() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without a deadline; zero when passed).
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for d or until the context is done; true when the full time passed.
  bool SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent,
                                                           Clock::time_point deadline);
};

// Cancels its context; calling it more than once does nothing more. Keep it for
// as long as the context should live: dropping it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

// Waits on cv until pred holds or ctx is done; returns pred().
template <class Lock, class Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, ctx.Token(), pred);
}

}  // namespace cv
