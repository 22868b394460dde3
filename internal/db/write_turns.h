#pragma once
// Inside the database layer only: the turns a pool's writers take before
// they ask SQLite for its write lock, handed out in the order they were asked
// for. SQLite waits for a held lock in its busy handler, which sleeps ever
// longer between its tries (1, 2, 5, 10 ... 100 ms) and serves whoever tries
// at the right moment: behind back-to-back writers one may wait a second or
// more while later ones go first. Here a turn given back goes at once to
// the writer that has waited longest, so a writer waits only for those that
// asked before it. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {

// How long a writer waits for its turn: as long as SQLite's busy timeout
// would have waited for its lock.
inline constexpr auto kTurnWait = std::chrono::seconds(5);

class WriteTurns {
 public:
  // Waits for the caller's turn: until every turn asked for before it has
  // been given back. The wait ends early with ctx's error, or with SQLite's
  // own busy answer ("database is locked") once it has lasted wait. A turn
  // taken must be given back exactly once.
  Status Take(const Context& ctx, std::chrono::steady_clock::duration wait);
  // Gives the turn back; the longest waiter has it the same moment.
  void Give();
  // How many wait in line now.
  int Waiting() const;

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool handed = false;
  };
  mutable std::mutex mu_;
  bool held_ = false;
  // Oldest first; each entry lives on its waiter's stack until it is handed
  // the turn or leaves the line.
  std::list<Waiter*> line_;
};

}  // namespace cv::db
