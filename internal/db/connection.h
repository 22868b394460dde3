#pragma once
// Inside the database layer only: the SQLite connection, the pool that lends
// it out and the state behind a Stmt. Nothing outside internal/db includes
// this header (it brings sqlite3.h).

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/checkpointer.h"
#include "internal/db/db.h"
#include "internal/db/stmt.h"
#include "internal/db/stmt_cache.h"
#include "internal/db/write_turns.h"

namespace cv::db {

// The error SQLite reported for rc on h (h may be null).
Error sqliteError(sqlite3* h, int rc);

// One open SQLite connection with its cache of prepared statements.
class Connection {
 public:
  ~Connection();

  // Opens a connection with the pool's settings.
  static Result<std::unique_ptr<Connection>> OpenWith(const PoolState& pool);

  sqlite3* handle() const { return h_; }

  // A prepared statement for sql: the kept one when it is free, else a new
  // one (kept when there is room). Hand it back with Return.
  Result<StmtCache::Lent> Prepare(std::string_view sql);
  void Return(StmtCache::Lent lent) { cache_.Return(lent); }
  // Whether a statement for sql is kept on this connection.
  bool Keeps(std::string_view sql) const { return cache_.Holds(sql); }
  // Runs one statement without parameters to its end, through the cache (the
  // transaction control every transaction runs).
  Status Run(std::string_view sql);

  // Runs a statement without parameters to its end.
  Status ExecPlain(const char* sql);
  // Whether an explicit transaction is open on the connection.
  bool InTransaction() const;

  // The pool's write turn (PoolState::turns), which the connection holds
  // from before it may take SQLite's write lock until it has let it go.
  // TurnFor waits for it (up to SQLite's busy timeout, or ctx) before st
  // runs, when st may write and the connection holds no turn yet; a turn
  // the caller took for the connection is handed over with AdoptTurn.
  // SettleTurn gives it back once the connection holds no write
  // transaction: called after every statement's run, reset and return.
  Status TurnFor(sqlite3_stmt* st, const Context& ctx);
  void AdoptTurn() { holds_turn_ = true; }
  void SettleTurn();
  bool HoldsTurn() const { return holds_turn_; }

  // The token the running statement obeys; checked by the progress handler.
  const std::stop_token* active = nullptr;
  bool broken = false;

 private:
  sqlite3* h_ = nullptr;
  StmtCache cache_;
  // Null where the pool's writers cannot meet (read-only, one connection).
  WriteTurns* turns_ = nullptr;
  bool holds_turn_ = false;
};

struct PoolState {
  // Stops the checkpointer.
  ~PoolState();
  std::string path;
  std::string uri;
  int flags = 0;
  bool read_only = false;
  std::vector<std::string> pragmas;
  bool functions = true;
  // SQLite's defensive mode: no writes to the schema or shadow tables, for
  // files that came from somewhere else.
  bool defensive = false;
  // 0: no limit. An in-memory database lives in its one connection.
  int max_open = 0;
  // The file the first connection opened (device and inode). A later
  // connection opens only while the path still names that file: a connection
  // onto a copy renamed over it would take the copy's shared-memory index for
  // its own and truncate it under the mapping of this pool's connections.
  bool file_known = false;
  dev_t file_dev = 0;
  ino_t file_ino = 0;

  // Whether the pool's writers take turns (WriteTurns) before SQLite's
  // lock: every pool that writes and may lend out more than one connection.
  bool WritersTakeTurns() const { return !read_only && max_open != 1; }
  // The pool's write transactions take turns here, in the order they ask,
  // before they ask SQLite for its write lock: every statement that may
  // take the lock (BEGIN IMMEDIATE, a write on its own or inside a
  // transaction begun deferred) waits for its connection's turn first, and
  // a turn passes to the next writer the moment the lock is let go. Before
  // the connections, which come back to the pool holding no turn.
  mutable WriteTurns turns;

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;
  bool closed = false;
  std::atomic<uint64_t> leases{0};
  // The live database's checkpoints, which its connections' commits leave
  // to it; absent where nothing is ever written back (read-only, in memory).
  std::shared_ptr<Checkpointer> checkpointer;
};

// A connection borrowed from the pool; it goes back when the last holder drops
// the lease (a broken one, or one coming back to a closed pool, is closed).
class Lease {
 public:
  Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection& conn() { return *conn_; }

 private:
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;
};

// An idle connection, the one given back last; for a statement's own lease
// (sql not empty), the last given back of those that keep a statement for
// it, when the last one does not: the other users of the pool may have
// opened connections beside the ones a statement ran on, and the first
// statement to land on one would be parsed and read from the file afresh.
Result<std::shared_ptr<Lease>> acquireLease(const std::shared_ptr<PoolState>& pool, const Context& ctx,
                                            std::string_view sql = {});
// Opens one more connection, when the pool has room for it, and leaves it idle.
Status openIdle(const std::shared_ptr<PoolState>& pool);

// Prepares sql on a leased connection into a Stmt that keeps the lease.
Result<Stmt> prepareOn(std::shared_ptr<Lease> lease, const Context& ctx, std::string_view sql);

struct Stmt::State {
  std::shared_ptr<Lease> lease;
  sqlite3_stmt* stmt = nullptr;
  StmtCache::Entry* entry = nullptr;  // null when the statement is its own
  Context ctx;
  std::stop_token token;
  ~State();
};

}  // namespace cv::db
