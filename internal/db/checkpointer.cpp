#include "internal/db/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <thread>

#include "internal/db/commit_count.h"
#include "internal/db/connection.h"

namespace cv::db {

namespace {

std::atomic<uint64_t> checkpoints{0};

// How long the log's start-over waits within its turn for a reader to leave the log.
constexpr auto kReaderWait = std::chrono::microseconds(500);
// The same for a log past its bound, whose start-over the writers behind the
// turn wait for on purpose: readers of a loaded till take milliseconds, and
// a start-over given up for one grows the log by what the writers add
// before the next try.
constexpr auto kReaderWaitPastBound = std::chrono::milliseconds(20);
thread_local bool checkpointer_thread = false;

// The holds of CheckpointsHeld, and the checkpointers waiting for them to go.
std::mutex heldMu;
std::condition_variable heldGone;
int held = 0;

}  // namespace

uint64_t CheckpointsSoFar() { return checkpoints.load(std::memory_order_relaxed); }

bool OnCheckpointerThread() { return checkpointer_thread; }

namespace {

// The one number a pragma's read answers.
std::optional<int> intOf(sqlite3* h, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::optional<int> out;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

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

Checkpointer::Checkpointer(std::weak_ptr<PoolState> pool) : pool_(std::move(pool)) {
  std::tie(stopping_, stop_) = WithCancel(Context());
}

Checkpointer::~Checkpointer() { Stop(); }

int Checkpointer::Hook(void* self, sqlite3*, const char*, int pages) {
  static_cast<Checkpointer*>(self)->committed(pages);
  return SQLITE_OK;
}

void Checkpointer::committed(int pages) {
  {
    std::lock_guard lock(mu_);
    ++commits_;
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
  stop_();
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
    bool whole = false;
    bool past_bound = false;
    const uint64_t commits = commitsSoFar();
    // A read of the log as it stands, held from before the checkpoint until
    // the log is started over below: a writer that comes between the
    // checkpoint's end and that write cannot start the log over under it
    // (it writes on after the log's end, its one sync, and the log is then
    // left as it is), so it pays no header's sync either.
    std::shared_ptr<Lease> reading = holdReading(pool);
    if (auto lease = acquireLease(pool, Context())) {
      // Passive: copies what no reader still needs and waits for nobody.
      int log = 0, copied = 0;
      done = sqlite3_wal_checkpoint_v2((*lease)->conn().handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
             SQLITE_OK;
      whole = done && log > 0 && copied == log;
      past_bound = done && log >= kBoundPages;
    }
    // Its connection went back first: the write below takes its turn before
    // its connection, as every writer does.
    if (whole || past_bound) startLogOver(pool, commits, std::move(reading), past_bound);
    reading.reset();
    if (done) checkpoints.fetch_add(1, std::memory_order_relaxed);
    // Not run (another checkpoint ran, no connection came): the next commit asks again.
    if (!done) {
      std::lock_guard lock(mu_);
      asked_at_ = 0;
    }
    // May be the pool's last holder (see Stop).
    pool.reset();
  }
}

uint64_t Checkpointer::commitsSoFar() {
  std::lock_guard lock(mu_);
  return commits_;
}

std::shared_ptr<Lease> Checkpointer::holdReading(const std::shared_ptr<PoolState>& pool) {
  if (pool->read_only || !pool->WritersTakeTurns()) return nullptr;
  auto lease = acquireLease(pool, Context());
  if (!lease) return nullptr;
  // Straight on the handle: a read takes no turn.
  if (sqlite3_exec((*lease)->conn().handle(), "BEGIN; SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return nullptr;  // its lease rolls back what began
  }
  return std::move(*lease);
}

// The log was copied back whole: the first commit into it starts it over,
// and SQLite syncs the new log's header before that commit's first frame
// goes over the old log's (otherwise, after a power cut, the old header and
// old frames still on the disk could be read as a log again, over pages
// the database has since changed). That sync is paid here, in a write of
// the checkpointer's own, rather than in the next writer's (a tender's)
// commit. The write changes nothing (the header's user version is
// rewritten as it stands) and is committed at synchronous NORMAL: SQLite
// still syncs the header, and the new frame needs no sync of its own (the
// next synced commit's sync of the log takes it along). It takes its turn
// as every write does and holds it as long as a synced commit holds its
// own: one sync. While a reader still reads from the log (it cannot start
// over under one) it writes nothing, and looks again a little later, until
// the log started over, another commit came, or about two seconds passed.
// A log past its bound starts over after another commit too: within the
// turn no writer comes, and the restart checkpoint copies back what the
// commits since wrote before the log starts over (the writers behind the
// turn wait for those pages' copy and its syncs, once in kBoundPages).
void Checkpointer::startLogOver(const std::shared_ptr<PoolState>& pool, uint64_t commits,
                                std::shared_ptr<Lease> reading, bool past_bound) {
  if (pool->read_only || !pool->WritersTakeTurns()) return;
  auto pause = std::chrono::milliseconds(1);
  auto waited = std::chrono::milliseconds(0);
  while (tryStartLogOver(pool, commits, reading, past_bound) && waited < std::chrono::seconds(2)) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, pause, [&] { return stopped_; })) return;
    waited += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

bool Checkpointer::tryStartLogOver(const std::shared_ptr<PoolState>& pool, uint64_t commits,
                                   std::shared_ptr<Lease>& reading, bool past_bound) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
  }
  if (!pool->turns.Take(stopping_, kTurnWait)) return false;
  auto lease = acquireLease(pool, stopping_);
  if (!lease) {
    pool->turns.Give();
    return false;
  }
  Connection& c = (*lease)->conn();
  c.AdoptTurn();
  // Within the turn no writer comes: the log may start over now.
  if (reading && sqlite3_exec(reading->conn().handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    reading->conn().broken = true;
  }
  reading.reset();
  // A commit since the checkpoint began either started the log over itself
  // or wrote past what was copied: nothing to do, unless the log is past its
  // bound.
  if (!past_bound && commitsSoFar() != commits) {
    c.SettleTurn();
    return false;
  }
  sqlite3* h = c.handle();
  // A restart checkpoint with no busy wait, on the log already copied back
  // (it copies nothing and syncs nothing): SQLITE_OK when no reader still
  // reads from the log, which then starts over at the next commit; busy
  // when one does, and nothing is written. A reader in the log is most
  // often a request's short read, gone within a few hundred microseconds:
  // looked for again within the turn for as long (a writer waits no longer
  // for it than for a short write's sync), before the turn goes back and a
  // writer that came first would start the log over itself. Past the
  // log's bound, longer (kReaderWaitPastBound).
  const int timeout = intOf(h, "PRAGMA busy_timeout").value_or(0);
  sqlite3_busy_timeout(h, 0);
  const auto until = std::chrono::steady_clock::now() +
                     (past_bound ? std::chrono::duration_cast<std::chrono::microseconds>(kReaderWaitPastBound)
                                 : kReaderWait);
  bool clear = false;
  for (;;) {
    clear = sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) == SQLITE_OK;
    if (clear || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::yield();
  }
  sqlite3_busy_timeout(h, timeout);
  if (!clear) {
    c.SettleTurn();
    return true;
  }
  // Straight on the handle: a statement run through the connection outside
  // a write transaction gives its turn back after it.
  bool ok = c.ExecPlain("PRAGMA synchronous = NORMAL") && c.Run("BEGIN IMMEDIATE");
  const std::optional<int> version = ok ? intOf(h, "PRAGMA user_version") : std::nullopt;
  ok = ok && version && c.Run("PRAGMA user_version = " + std::to_string(*version)) && c.Run("COMMIT");
  // Not written: the next writer starts the log over, as it did before.
  if (!ok && c.InTransaction() && !c.Run("ROLLBACK")) c.broken = true;
  if (!c.ExecPlain("PRAGMA synchronous = FULL")) c.broken = true;
  c.SettleTurn();
  return false;
}

}  // namespace cv::db
