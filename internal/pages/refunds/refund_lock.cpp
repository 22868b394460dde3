/*
 * Keeps one counted entry per key in a map. A caller is counted under the map's mutex, then waits
 * on the entry's own, so a long wait blocks no other key. Unlocking or giving up returns the
 * count, and the last one out erases the entry.
 */
#include "internal/pages/refunds/refund_lock.h"

#include <atomic>
#include <condition_variable>
#include <stop_token>

namespace cv::pages::refunds {

// One token: the key is held while taken.
struct keyedLocks::entry {
  std::mutex mu;
  std::condition_variable_any cv;
  bool held = false;
  int refs = 0;  // holders and waiters; guarded by keyedLocks::mu_
};

Result<keyedLocks::Unlock> keyedLocks::lock(const Context& ctx, std::string_view key) {
  std::shared_ptr<entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) it = m_.emplace(std::string(key), std::make_shared<entry>()).first;
    e = it->second;
    // Counted before mu_ is released; otherwise a leaving holder could erase the entry and a
    // newcomer would lock a second one for the same key.
    ++e->refs;
  }
  {
    std::unique_lock lk(e->mu);
    std::stop_token stop = ctx.Token();
    // The context's own check as well: a deadline may pass without a stop
    // request having been made yet.
    while (e->held) {
      if (ctx.Done()) break;
      e->cv.wait_for(lk, stop, std::chrono::milliseconds(50), [&] { return !e->held; });
    }
    // A key freed just as the context ends is still taken.
    if (e->held) {
      lk.unlock();
      drop(std::string(key));
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
    e->held = true;
  }
  // Copies of the returned function share this flag, so the count drops only once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return Unlock([this, e, once, k = std::string(key)] {
    if (once->exchange(true)) return;
    {
      std::lock_guard lk(e->mu);
      e->held = false;
    }
    e->cv.notify_one();
    drop(k);
  });
}

void keyedLocks::drop(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return;
  // With a holder and a waiter, the holder's unlock takes refs from 2 to 1 and the entry stays.
  if (--it->second->refs == 0) m_.erase(it);
}

size_t keyedLocks::size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

int keyedLocks::users(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? 0 : it->second->refs;
}

keyedLocks& refundLocks() {
  static keyedLocks locks;
  return locks;
}

}  // namespace cv::pages::refunds
