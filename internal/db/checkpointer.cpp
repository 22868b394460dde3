#include "internal/db/checkpointer.h"

#include <sqlite3.h>

#include <atomic>

#include "internal/db/commit_count.h"
#include "internal/db/connection.h"

namespace cv::db {

namespace {

std::atomic<uint64_t> checkpoints{0};
thread_local bool checkpointer_thread = false;

// The holds of CheckpointsHeld, and the checkpointers waiting for them to go.
std::mutex heldMu;
std::condition_variable heldGone;
int held = 0;

}  // namespace

uint64_t CheckpointsSoFar() { return checkpoints.load(std::memory_order_relaxed); }

bool OnCheckpointerThread() { return checkpointer_thread; }

CheckpointsHeld::CheckpointsHeld() {
  std::lock_guard lock(heldMu);
  ++held;
}
CheckpointsHeld::~CheckpointsHeld() {
  {
    std::lock_guard lock(heldMu);
    --held;
  }
  heldGone.notify_all();
}

Checkpointer::~Checkpointer() { Stop(); }

int Checkpointer::Hook(void* self, sqlite3*, const char*, int pages) {
  static_cast<Checkpointer*>(self)->committed(pages);
  return SQLITE_OK;
}

void Checkpointer::committed(int pages) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // The log started over (it was copied back whole and no reader was left
    // in it): the next full log asks afresh.
    if (pages < last_) asked_at_ = 0;
    last_ = pages;
    if (pages < kPages) return;
    // A checkpoint was asked for not long ago, or it could not empty the log.
    if (asked_at_ > 0 && pages - asked_at_ < kPages) return;
    asked_at_ = pages;
    wanted_ = true;
    // Started on the first full log: most pools (a test's, an import's)
    // never need one.
    if (!thread_.joinable()) thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }
  cv_.notify_one();
}

void Checkpointer::Stop() {
  std::thread ending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ending = std::move(thread_);
  }
  cv_.notify_one();
  // Through the holds' lock, so a checkpointer between its look at them and
  // its wait cannot miss the stop.
  { std::lock_guard lock(heldMu); }
  heldGone.notify_all();
  if (!ending.joinable()) return;
  // The pool can end on this thread, when its last holder is the checkpoint
  // just run; the thread holds its checkpointer and ends by itself then.
  if (ending.get_id() == std::this_thread::get_id()) {
    ending.detach();
  } else {
    ending.join();
  }
}

void Checkpointer::run() {
  checkpointer_thread = true;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || wanted_; });
      if (stopped_) return;
      wanted_ = false;
    }
    {
      std::unique_lock lock(heldMu);
      heldGone.wait(lock, [&] {
        std::lock_guard own(mu_);
        return held == 0 || stopped_;
      });
    }
    auto pool = pool_.lock();
    if (!pool) return;
    bool done = false;
    if (auto lease = acquireLease(pool, Context())) {
      // Passive: copies what no reader still needs and waits for nobody.
      done = sqlite3_wal_checkpoint_v2((*lease)->conn().handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                       nullptr) == SQLITE_OK;
      if (done) checkpoints.fetch_add(1, std::memory_order_relaxed);
    }
    // Not run (another checkpoint ran, no connection came): the next commit asks again.
    if (!done) {
      std::lock_guard lock(mu_);
      asked_at_ = 0;
    }
    // May be the pool's last holder (see Stop).
    pool.reset();
  }
}

}  // namespace cv::db
