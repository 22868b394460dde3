#include "internal/base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace cv {

namespace {
using TimerEntries = std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>>;
}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{0};  // 0 running, 1 cancelled, 2 deadline passed
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's state alive while a child waits on it
  std::optional<std::stop_callback<std::function<void()>>> on_parent_stop;
  // This context's entry with the deadline timer, under the timer's lock.
  std::optional<TimerEntries::iterator> timer_entry;

  void Cancel(int why) {
    int expected = 0;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// One thread fires every deadline of the process. Entries hold weak pointers, so
// a context that is dropped before its deadline costs nothing but the entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(Context::Clock::time_point at, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lock(mu_);
    auto it = entries_.emplace(at, s);
    s->timer_entry = it;
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The thread sleeps until the earliest deadline it saw, which may since
    // have left: only a deadline before that time needs it awake. Most come
    // after one already waited for, and a wake-up per request would put a
    // third thread on every request's path.
    if (at < sleeps_until_) wake_.notify_one();
  }

  // A context cancelled before its deadline leaves the timer at once, so a
  // busy process does not keep every finished request's entry until it expires.
  void Remove(Context::State* s) {
    std::lock_guard lock(mu_);
    if (!s->timer_entry) return;
    entries_.erase(*s->timer_entry);
    s->timer_entry.reset();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        sleeps_until_ = Context::Clock::time_point::max();
        wake_.wait(lock);
        sleeps_until_ = Context::Clock::time_point::min();
        continue;
      }
      auto it = entries_.begin();
      if (it->first > Context::Clock::now()) {
        // A copy: the entry may be removed while this waits.
        const auto at = it->first;
        sleeps_until_ = at;
        wake_.wait_until(lock, at);
        sleeps_until_ = Context::Clock::time_point::min();
        continue;
      }
      auto s = it->second.lock();
      if (s) s->timer_entry.reset();
      entries_.erase(it);
      if (s) {
        lock.unlock();
        s->Cancel(2);
        s.reset();  // the last owner's destructor must not run under the lock
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  TimerEntries entries_;
  bool started_ = false;
  // When the thread next looks at the entries by itself: the time it sleeps
  // until, max while it waits for a first entry, min while it is awake.
  Context::Clock::time_point sleeps_until_ = Context::Clock::time_point::max();
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (!parent) return s;
  s->parent = parent;
  s->deadline = parent->deadline;
  if (parent->reason.load() != 0) {
    s->Cancel(parent->reason.load());
    return s;
  }
  std::weak_ptr<Context::State> weak = s;
  Context::State* p = parent.get();
  s->on_parent_stop.emplace(parent->source.get_token(), std::function<void()>([weak, p] {
                              if (auto child = weak.lock()) child->Cancel(p->reason.load());
                            }));
  return s;
}

}  // namespace

bool Context::Done() const {
  if (!state_) return false;
  if (state_->reason.load() != 0) return true;
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Cancel(2);
    return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->reason.load() == 2 ? ErrDeadlineExceeded : ErrCanceled;
}

std::stop_token Context::Token() const {
  if (!state_) return {};
  return state_->source.get_token();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  return !Done() && Clock::now() >= until;
}

void CancelFunc::operator()() const {
  if (!state_) return;
  state_->Cancel(1);
  if (state_->deadline) DeadlineTimer::Get().Remove(state_.get());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // An inherited deadline needs no timer of its own: the parent's fires it.
  auto s = NewChild(parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChild(parent.state_);
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (s->reason.load() == 0) DeadlineTimer::Get().Add(deadline, s);
  }
  return {Context(s), CancelFunc(s)};
}

}  // namespace cv
