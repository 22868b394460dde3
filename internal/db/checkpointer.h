#pragma once
// Inside the database layer only: the live database's checkpoints, on a
// thread of their own. Left to itself, SQLite copies the write-ahead log back
// into the database inside the commit that takes the log past 1,000 pages:
// a second pair of syncs in whichever write came then, a tender as often as
// not. Here that commit only wakes the pool's checkpointer, which runs the
// same passive checkpoint (it waits for no reader and no writer) on a
// connection of the pool, and, when that copied the whole log back and no
// reader still reads from it, starts the log over in a write of its own, so
// the sync of the new log's header is not the next writer's. A log past
// kBoundPages is started over within the write turn whatever the load.
// Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.h"

struct sqlite3;

namespace cv::db {

struct PoolState;
class Lease;

class Checkpointer : public std::enable_shared_from_this<Checkpointer> {
 public:
  // The log's size, in pages, past which a commit asks for a checkpoint:
  // SQLite's own default.
  static constexpr int kPages = 1000;
  // The log's size, in pages, past which it is started over whatever the
  // load: commits that follow each other without a gap leave the start-over
  // no moment between two of them, and a log never started over grows for
  // as long as they come. Past it the checkpointer takes the write turn, as
  // every writer does, copies back what the commits since wrote and starts
  // the log over within the turn.
  static constexpr int kBoundPages = 4 * kPages;

  explicit Checkpointer(std::weak_ptr<PoolState> pool);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // SQLite's log hook (sqlite3_wal_hook) with the checkpointer as its
  // argument: after every commit, with the pages the log now holds. A log
  // that cannot start over (a reader still reads from it whenever a writer
  // begins, as under steady sales) stays past the size after its
  // checkpoint: it is checkpointed again once it has grown by the size once
  // more, never after every commit, each checkpoint a pair of syncs. A log
  // that started over (its pages fewer than at the commit before) is
  // checkpointed again once it is past the size. (One that started over and
  // went past its old length in the same commit waits for the size once
  // more: it is seen as the old log grown.)
  static int Hook(void* self, sqlite3* handle, const char* schema, int pages);
  // Ends the thread, after the checkpoint it runs; later commits start none.
  void Stop();

 private:
  void committed(int pages);
  void run();
  uint64_t commitsSoFar();
  static std::shared_ptr<Lease> holdReading(const std::shared_ptr<PoolState>& pool);
  // past_bound: the log is past kBoundPages, and starts over even after
  // commits that came since the checkpoint began.
  void startLogOver(const std::shared_ptr<PoolState>& pool, uint64_t commits, std::shared_ptr<Lease> reading,
                    bool past_bound);
  // One try: true when a reader kept the log from starting over (worth
  // another later), false when it started over or never will.
  bool tryStartLogOver(const std::shared_ptr<PoolState>& pool, uint64_t commits, std::shared_ptr<Lease>& reading,
                       bool past_bound);

  std::weak_ptr<PoolState> pool_;
  // Done once stopped: ends the start-over's wait for its turn and connection.
  Context stopping_;
  CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stopped_ = false;
  int asked_at_ = 0;  // the log's pages when a checkpoint was last asked for; 0 after it started over
  int last_ = 0;      // the log's pages after the last commit
  uint64_t commits_ = 0;  // commits of the pool so far
  std::thread thread_;
};

}  // namespace cv::db
