#pragma once
// The process's one database handle: a pool of SQLite connections to the
// till's database file, each opened with the same settings (foreign keys on,
// 5 s busy timeout, write-ahead log, temporary data in memory). Transactions
// begin IMMEDIATE, so a writer takes the write lock when it begins and never
// fails half-way on a lock upgrade. Every store reads and writes through it.
//
// DB is thread-safe; Tx and Conn belong to one thread at a time. The boot owns
// the DB and closes it after the background work has drained; stores only
// hold references.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/errors.h"
#include "internal/db/querier.h"

struct sqlite3_context;
struct sqlite3_value;

namespace cv::db {

class Tx;
class Conn;

struct PoolState;  // defined by the database layer

class DB final : public Querier {
 public:
  explicit DB(std::shared_ptr<PoolState> pool);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs on a connection borrowed for the statement's life.
  Result<Stmt> Prepare(const Context& ctx, std::string_view sql) override;
  bool InTransaction() const override { return false; }

  // Begins a transaction (BEGIN IMMEDIATE; plain BEGIN on a read-only handle)
  // on a connection of its own. Writers take turns before SQLite's lock, in
  // the order they ask: this, and every statement that may write through
  // the pool, a Conn or a transaction begun on one, waits for its turn (up
  // to 5 s, or until its context ends) before it asks SQLite for the lock,
  // and the turn passes on the moment the lock is let go.
  Result<Tx> Begin(const Context& ctx);
  // Begin, for a write that must outlive the process but not a power cut:
  // its commit is not synced to the disk (the log's own sync comes with the
  // next commit that is, or a checkpoint). What it writes is in the file once
  // the commit returns, so a process killed after it still finds it; a power
  // cut may lose it, and every unsynced commit since the last synced one.
  Result<Tx> BeginUnsynced(const Context& ctx);
  // Writers waiting in line for their turn now: for tests and benchmarks
  // that see a writer queued behind another.
  int WritersWaiting() const;
  // A connection set aside for the caller until the Conn is dropped, for work
  // that needs connection state (a pragma that must not leak to other users).
  Result<Conn> Acquire(const Context& ctx);

  // Closes the pool. Connections still in use close when they come back;
  // every later call fails with ErrConnDone. Calling it again does nothing.
  void Close();

  // Distinguishes handles for process-wide tables keyed by handle; never reused.
  uint64_t ID() const { return id_; }
  const std::string& Path() const;
  bool ReadOnly() const;
  // The most connections the pool opens at once; 0 for no limit.
  int MaxOpenConns() const;

  // Connections lent so far, a count that moves with every use of the pool.
  uint64_t LeasesSoFar() const;
  // For a pool nobody used for a while: closes every idle connection but one
  // (each holds its own copy of the schema, page cache and kept statements)
  // and hands back the kept one's page cache. Answers how many it closed.
  int ShedIdle();
  // For the start: holds connections connections at once, opening what the
  // pool lacks, and keeps each of sqls prepared on every one of them, so the
  // first requests find a connection whose statements are ready instead of
  // opening one (a read of the whole schema) and preparing them. A text
  // that does not prepare is passed over; the first such error comes back.
  Status PrepareAhead(const Context& ctx, size_t connections, std::span<const std::string> sqls);
  // For the start: opens connections, side by side, until the pool holds
  // connections, and leaves them idle for whoever asks next; the callers of
  // the meantime are not held up. The first error of an opening comes back.
  Status OpenAhead(size_t connections);

 private:
  Result<Tx> begin(const Context& ctx, bool unsynced);

  std::shared_ptr<PoolState> pool_;
  uint64_t id_;
};

class Tx final : public Querier {
 public:
  struct State;
  explicit Tx(std::shared_ptr<State> s);
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  // Rolls back when neither Commit nor Rollback ran.
  ~Tx() override;

  // Refused with ErrTxDone once the transaction has ended; a cancelled context
  // rolls the transaction back and answers the context's error.
  Result<Stmt> Prepare(const Context& ctx, std::string_view sql) override;
  // True even once ended: work on an ended transaction fails with ErrTxDone
  // rather than slip out of it.
  bool InTransaction() const override { return true; }

  Status Commit();
  Status Rollback();
  bool Done() const;

 private:
  std::shared_ptr<State> s_;
};

class Conn final : public Querier {
 public:
  struct State;
  explicit Conn(std::unique_ptr<State> s);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Result<Stmt> Prepare(const Context& ctx, std::string_view sql) override;
  bool InTransaction() const override;

 private:
  std::unique_ptr<State> s_;
};

// Opens (creating when missing) the live database at path and applies every
// pending migration. Errors: "create data dir %q: ...", "create database file
// %q: ...", "ping sqlite: ...", "enable foreign_keys pragma: ...", "run
// migrations: ...". A new file is created owner-only (0600). A path holding
// ":memory:" opens a private in-memory database instead.
Result<std::unique_ptr<DB>> Open(std::string_view path);
// Open without migrations.
Result<std::unique_ptr<DB>> openRaw(std::string_view path);
// Opens an existing database file read-only, creating nothing and running no
// migrations. Errors: "ping sqlite (read-only): ...".
Result<std::unique_ptr<DB>> OpenReadOnly(std::string_view path);

// Runs fn inside one transaction of db: committed when fn succeeds, rolled
// back when it fails (its error comes back unchanged) or throws (the exception
// goes on to the caller). Errors of its own: "begin tx: ...", "commit tx: ...".
// fn must do all its database work through the Tx it receives: the pool would
// need a second connection and wait for the write lock this one holds.
Status WithTx(const Context& ctx, DB& db, const std::function<Status(Tx&)>& fn);

// The transaction of one store operation that writes more than one statement.
// On a querier already inside a transaction (a Tx, a Conn after BEGIN) the
// operation joins it: Commit does nothing and ending it stays its holder's.
// On the pool, or a Conn outside a transaction, it begins one of its own
// (IMMEDIATE), which Commit commits and the scope's end rolls back when it
// was not committed. Belongs to one thread.
class TxScope final : public Querier {
 public:
  static Result<TxScope> Begin(const Context& ctx, Querier& q);
  // The same for reads that must see one state: on the pool, a DEFERRED
  // transaction on a connection set aside for the scope, taking no write
  // lock; a Conn outside a transaction begins one the same way.
  static Result<TxScope> BeginRead(const Context& ctx, Querier& q);
  // A read scope on the pool whose snapshot holds every write committed
  // before it and none still in progress: its first read is taken while
  // the scope holds the pool's write turn and SQLite's write lock, which it
  // lets go at once (nothing is written under it). Whatever is committed
  // afterwards stays out of its reads, however long they last, and writers
  // go on beside them. The wait for the lock ends with ctx ("database is
  // locked" after 5 s). held, when given, is how long the lock was held.
  // Refuses a single-connection pool ("single-connection pool"), whose one
  // connection cannot both hold the lock and read.
  static Result<TxScope> BeginSnapshot(const Context& ctx, DB& db, std::chrono::nanoseconds* held = nullptr);
  TxScope(TxScope&&) noexcept;
  TxScope& operator=(TxScope&&) = delete;
  ~TxScope() override;

  Result<Stmt> Prepare(const Context& ctx, std::string_view sql) override;
  bool InTransaction() const override { return true; }

  // Whether the scope began the transaction itself.
  bool Own() const { return own_tx_.has_value() || own_conn_ != nullptr; }
  Status Commit();

 private:
  explicit TxScope(Querier& joined) : q_(&joined) {}
  Querier* q_ = nullptr;             // the querier statements run on
  std::optional<Tx> own_tx_;         // begun on the pool
  std::unique_ptr<Conn> held_conn_;  // set aside from the pool for a read
  Conn* own_conn_ = nullptr;         // BEGIN run on this connection
  bool done_ = false;
};

// Runs fn in q's transaction, or in one of its own (TxScope): committed when
// fn succeeds and the transaction is its own; fn's error comes back
// unchanged. Errors of its own: "begin tx: ...", "commit tx: ...".
Status InTx(const Context& ctx, Querier& q, const std::function<Status(Querier&)>& fn);

// "%", "#" and "?" escaped for a "file:" URI; nothing else changes.
std::string escapeSQLiteURIPath(std::string_view path);

// The statement texts this thread prepares while the recording lives, each
// once, in the order first prepared: what a warm-up ran, for PrepareAhead.
// Recordings do not nest. Belongs to the thread that made it.
class StatementRecording {
 public:
  StatementRecording();
  ~StatementRecording();
  StatementRecording(const StatementRecording&) = delete;
  StatementRecording& operator=(const StatementRecording&) = delete;
  const std::vector<std::string>& Texts() const { return texts_; }

 private:
  friend class Connection;
  void Note(std::string_view sql);
  std::vector<std::string> texts_;
  std::unordered_set<std::string> seen_;
};

// A scalar SQL function that every connection opened by this package carries.
// Register before the first database opens (at process start).
struct SQLFunction {
  std::string name;
  int args = 1;
  bool deterministic = true;
  void (*fn)(sqlite3_context*, int, sqlite3_value**) = nullptr;
};
void RegisterFunction(SQLFunction f);

}  // namespace cv::db
