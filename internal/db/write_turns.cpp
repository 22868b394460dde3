#include "internal/db/write_turns.h"

#include <sqlite3.h>

#include "internal/db/connection.h"

namespace cv::db {

Status WriteTurns::Take(const Context& ctx, std::chrono::steady_clock::duration wait) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::unique_lock lock(mu_);
  if (!held_ && line_.empty()) {
    held_ = true;
    return Ok();
  }
  Waiter me;
  const auto place = line_.insert(line_.end(), &me);
  me.cv.wait_until(lock, ctx.Token(), std::chrono::steady_clock::now() + wait, [&] { return me.handed; });
  if (!me.handed) {
    line_.erase(place);
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(sqliteError(nullptr, SQLITE_BUSY));
  }
  // Handed the turn the moment the request ended: it goes on to the next.
  if (auto err = ctx.Err()) {
    lock.unlock();
    Give();
    return Fail(*err);
  }
  return Ok();
}

void WriteTurns::Give() {
  std::lock_guard lock(mu_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = line_.front();
  line_.pop_front();
  next->handed = true;
  // Under the lock: the waiter cannot see itself handed, return and take
  // its entry with it before this call is done with it.
  next->cv.notify_one();
}

int WriteTurns::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(line_.size());
}

}  // namespace cv::db
