#include "internal/db/connection.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/db/commit_count.h"
#include "internal/db/prepare_count.h"
#include "internal/db/statement_log.h"
#include "internal/db/errors.h"
#include "internal/db/sql_functions.h"
#include "internal/db/write_faults_internal.h"

namespace cv::db {

namespace {

// Idle connections kept for reuse; more come and go on demand. Enough for
// every event loop of the server and a spare thread each: a connection
// opened afresh reads the whole schema and starts without its statements,
// which under a full till's load cost more than the requests themselves.
const size_t kMaxIdle = std::max<size_t>(8, 2 * size_t{std::thread::hardware_concurrency()});
// How long a caller waits for the one connection of an in-memory database,
// matching the busy timeout of a file database.
constexpr auto kAcquireWait = std::chrono::seconds(5);

std::mutex& functionsMu() {
  static std::mutex mu;
  return mu;
}
std::vector<SQLFunction>& functions() {
  static std::vector<SQLFunction> fns;
  return fns;
}

int onProgress(void* p) {
  const Connection* c = static_cast<const Connection*>(p);
  return (c->active && c->active->stop_requested()) ? 1 : 0;
}

// Whether the text after a prepared statement holds anything but blanks,
// semicolons and comments.
bool hasMoreSQL(const char* tail, const char* end) {
  const char* p = tail;
  while (p < end) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++p;
    } else if (c == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (c == '/' && p + 1 < end && p[1] == '*') {
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p = p + 1 < end ? p + 2 : end;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

void RegisterFunction(SQLFunction f) {
  std::lock_guard lock(functionsMu());
  for (auto& existing : functions()) {
    if (existing.name == f.name && existing.args == f.args) {
      existing = std::move(f);
      return;
    }
  }
  functions().push_back(std::move(f));
}

namespace {
std::atomic<uint64_t> commits{0};
std::atomic<uint64_t> prepares{0};
std::atomic<bool> caching{true};

// SQLite counts every allocation under one process-wide mutex for memory
// statistics nothing here reads; with many connections busy that mutex is
// where they queue. The switch only takes before SQLite initialises, which
// the first open of any database does (the legacy-data move opens one before
// this package does), so it is thrown while the program loads, before main.
[[maybe_unused]] const bool kMemStatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}  // namespace

uint64_t CommitsSoFar() { return commits.load(std::memory_order_relaxed); }
uint64_t PreparesSoFar() { return prepares.load(std::memory_order_relaxed); }
void SetStatementCaching(bool on) { caching.store(on, std::memory_order_relaxed); }

Error sqliteError(sqlite3* h, int rc) {
  std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  int code = h ? sqlite3_extended_errcode(h) : rc;
  // errmsg describes the connection's last failure; when it does not belong to
  // rc (a failure outside a statement), the code's own text is the truer one.
  if (h && (code & 0xff) != (rc & 0xff)) {
    msg = sqlite3_errstr(rc);
    code = rc;
  }
  return Error(std::move(msg)).WithDetail(SQLiteError{code});
}

Connection::~Connection() {
  // Kept statements first: a connection closed with any left open would stay
  // open as a zombie, holding the file and its write-ahead log.
  cache_.Clear();
  if (h_) sqlite3_close_v2(h_);
  // One dropped inside a transaction it could not end let SQLite's lock go
  // as it closed.
  if (holds_turn_) turns_->Give();
}

namespace {

// Whether the statement's text starts with the word (blanks before it).
bool startsWithWord(const char* sql, std::string_view word) {
  if (!sql) return false;
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
  return strncasecmp(sql, word.data(), word.size()) == 0;
}

// Whether running st may take SQLite's write lock on the database: every
// statement SQLite does not count read-only (BEGIN IMMEDIATE and EXCLUSIVE
// among them), but for VACUUM INTO, which only reads it into another file.
bool mayTakeWriteLock(sqlite3_stmt* st) {
  if (sqlite3_stmt_readonly(st)) return false;
  const char* sql = sqlite3_sql(st);
  if (startsWithWord(sql, "VACUUM")) return !strcasestr(sql, "INTO");
  return true;
}

}  // namespace

Status Connection::TurnFor(sqlite3_stmt* st, const Context& ctx) {
  if (!turns_ || holds_turn_ || !st || !mayTakeWriteLock(st)) return Ok();
  if (auto took = turns_->Take(ctx, kTurnWait); !took) return took;
  holds_turn_ = true;
  return Ok();
}

void Connection::SettleTurn() {
  // A write on a temporary table takes the turn as any write does and gives
  // it back here: only the database's own write lock holds it.
  if (!holds_turn_ || sqlite3_txn_state(h_, "main") == SQLITE_TXN_WRITE) return;
  holds_turn_ = false;
  turns_->Give();
}

Result<std::unique_ptr<Connection>> Connection::OpenWith(const PoolState& pool) {
  auto c = std::unique_ptr<Connection>(new Connection());
  int rc = sqlite3_open_v2(pool.uri.c_str(), &c->h_, pool.flags, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(c->h_, rc));
  sqlite3_extended_result_codes(c->h_, 1);
  if (pool.WritersTakeTurns()) c->turns_ = &pool.turns;
  if (pool.defensive) sqlite3_db_config(c->h_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  for (const auto& p : pool.pragmas) {
    if (auto st = c->ExecPlain(p.c_str()); !st) return Fail(st.error());
  }
  if (pool.functions) {
    // The schema calls the store's own functions (the customers' search
    // index is written by triggers that fold names): a program that opened
    // a database without registering them first could not write a customer.
    RegisterSQLFunctions();
    std::lock_guard lock(functionsMu());
    for (const auto& f : functions()) {
      int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
      rc = sqlite3_create_function_v2(c->h_, f.name.c_str(), f.args, flags, nullptr, f.fn, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return Fail(sqliteError(c->h_, rc));
    }
  }
  // Counts only: returning non-zero would turn the commit into a rollback.
  sqlite3_commit_hook(
      c->h_,
      [](void* n) {
        static_cast<std::atomic<uint64_t>*>(n)->fetch_add(1, std::memory_order_relaxed);
        return 0;
      },
      &commits);
  // Instead of SQLite's own checkpoint inside the commit that fills the log.
  if (pool.checkpointer) sqlite3_wal_hook(c->h_, &Checkpointer::Hook, pool.checkpointer.get());
  // A cancelled context interrupts a long statement within a few thousand VM steps.
  sqlite3_progress_handler(c->h_, 1000, onProgress, c.get());
  return c;
}

Status Connection::ExecPlain(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(h_, sql, nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(sqliteError(h_, rc));
  return Ok();
}

bool Connection::InTransaction() const { return sqlite3_get_autocommit(h_) == 0; }

namespace {
thread_local StatementRecording* t_recording = nullptr;
}  // namespace

StatementRecording::StatementRecording() { t_recording = this; }
StatementRecording::~StatementRecording() {
  if (t_recording == this) t_recording = nullptr;
}
void StatementRecording::Note(std::string_view sql) {
  if (seen_.emplace(sql).second) texts_.emplace_back(sql);
}

namespace {
// The live log, behind logMu so that a log never goes while a statement is
// noted in it; logOn spares every other statement the lock.
std::atomic<bool> logOn{false};
std::mutex logMu;
StatementLog* g_log = nullptr;

void noteInLog(std::string_view sql) {
  std::lock_guard lock(logMu);
  if (g_log) g_log->Note(sql);
}
}  // namespace

StatementLog::StatementLog() {
  std::lock_guard lock(logMu);
  g_log = this;
  logOn.store(true, std::memory_order_release);
}
StatementLog::~StatementLog() {
  std::lock_guard lock(logMu);
  if (g_log != this) return;
  g_log = nullptr;
  logOn.store(false, std::memory_order_release);
}
std::vector<std::string> StatementLog::Texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}
void StatementLog::Note(std::string_view sql) {
  std::lock_guard lock(mu_);
  if (seen_.emplace(sql).second) texts_.emplace_back(sql);
}

Result<StmtCache::Lent> Connection::Prepare(std::string_view sql) {
  if (t_recording) t_recording->Note(sql);
  if (logOn.load(std::memory_order_acquire)) [[unlikely]] noteInLog(sql);
  bool keep = caching.load(std::memory_order_relaxed);
  if (keep) {
    if (auto kept = cache_.Take(sql); kept.stmt) return kept;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  prepares.fetch_add(1, std::memory_order_relaxed);
  int rc = sqlite3_prepare_v3(h_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return Fail(sqliteError(h_, rc));
  if (tail && hasMoreSQL(tail, sql.data() + sql.size())) {
    sqlite3_finalize(st);
    return Fail(Error("sql: more than one statement in one call"));
  }
  if (!st) return StmtCache::Lent{};  // blank text: nothing to run
  if (!keep) return StmtCache::Lent{st, nullptr};
  return cache_.Keep(sql, st);
}

Status Connection::Run(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  // Transaction control: a BEGIN IMMEDIATE's turn was taken by its caller.
  if (auto turn = TurnFor(st->stmt, Context()); !turn) {
    cache_.Return(*st);
    return turn;
  }
  int rc = injectedFault(st->stmt);
  if (rc == SQLITE_OK) {
    rc = SQLITE_DONE;
    while (st->stmt && (rc = sqlite3_step(st->stmt)) == SQLITE_ROW) {
    }
  }
  Status out = Ok();
  if (rc != SQLITE_DONE) out = Fail(sqliteError(h_, rc));
  cache_.Return(*st);
  SettleTurn();
  return out;
}

PoolState::~PoolState() {
  if (checkpointer) checkpointer->Stop();
}

Lease::~Lease() {
  if (!conn_) return;
  // A connection never goes back with a transaction open: the next borrower
  // would find itself inside someone else's work.
  if (conn_->InTransaction() && !conn_->Run("ROLLBACK")) conn_->broken = true;
  if (conn_->InTransaction()) conn_->broken = true;
  // Nor holding a turn: a broken one gives it back as it closes.
  conn_->SettleTurn();
  if (conn_->HoldsTurn()) conn_->broken = true;
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed || conn_->broken || pool_->idle.size() >= kMaxIdle) {
      drop = std::move(conn_);
      --pool_->open;
    } else {
      pool_->idle.push_back(std::move(conn_));
    }
  }
  pool_->cv.notify_one();
}

namespace {

bool fileBacked(const PoolState& pool) { return pool.uri != ":memory:" && !pool.path.empty(); }

// Whether the pool's path still names the file its first connection opened.
Status checkSameFile(const PoolState& pool) {
  if (!fileBacked(pool)) return Ok();
  struct stat now {};
  if (::stat(pool.path.c_str(), &now) != 0 || now.st_dev != pool.file_dev || now.st_ino != pool.file_ino) {
    return Fail(Error(fmt::format("open sqlite: the database file {} was deleted or replaced since the server opened it",
                                  pool.path)));
  }
  return Ok();
}

// Fixes the file of the pool's first connection (lock is not held on entry
// and is not held on return).
void noteFile(PoolState& pool, std::unique_lock<std::mutex>& lock) {
  if (!fileBacked(pool)) return;
  struct stat st {};
  if (::stat(pool.path.c_str(), &st) != 0) return;
  lock.lock();
  if (!pool.file_known) {
    pool.file_known = true;
    pool.file_dev = st.st_dev;
    pool.file_ino = st.st_ino;
  }
  lock.unlock();
}

// One more connection, counted in open under lock before the lock is let go
// for the opening (a read of the whole schema); the count goes back when the
// opening fails.
Result<std::unique_ptr<Connection>> openCounted(PoolState& pool, std::unique_lock<std::mutex>& lock) {
  ++pool.open;
  bool known = pool.file_known;
  lock.unlock();
  auto give_back = [&](const Error& e) -> Result<std::unique_ptr<Connection>> {
    lock.lock();
    --pool.open;
    pool.cv.notify_one();
    return Fail(e);
  };
  if (known) {
    if (auto st = checkSameFile(pool); !st) return give_back(st.error());
  }
  auto c = Connection::OpenWith(pool);
  if (!c) return give_back(c.error());
  if (!known) noteFile(pool, lock);
  return c;
}

}  // namespace

Result<std::shared_ptr<Lease>> acquireLease(const std::shared_ptr<PoolState>& pool, const Context& ctx,
                                            std::string_view sql) {
  pool->leases.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(pool->mu);
  auto deadline = std::chrono::steady_clock::now() + kAcquireWait;
  for (;;) {
    if (pool->closed) return Fail(ErrConnDone);
    if (auto err = ctx.Err()) return Fail(*err);
    if (!pool->idle.empty()) {
      auto& idle = pool->idle;
      auto pick = idle.end() - 1;
      if (!sql.empty() && !(*pick)->Keeps(sql)) {
        auto keeper = std::find_if(idle.rbegin() + 1, idle.rend(), [&](const auto& c) { return c->Keeps(sql); });
        if (keeper != idle.rend()) pick = std::prev(keeper.base());
      }
      auto c = std::move(*pick);
      idle.erase(pick);
      return std::make_shared<Lease>(pool, std::move(c));
    }
    if (pool->max_open == 0 || pool->open < pool->max_open) {
      auto c = openCounted(*pool, lock);
      if (!c) return Fail(c.error());
      return std::make_shared<Lease>(pool, std::move(*c));
    }
    bool woke = pool->cv.wait_until(lock, ctx.Token(), deadline, [&] {
      return pool->closed || !pool->idle.empty() || pool->open < pool->max_open;
    });
    if (!woke) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(Error("database is locked").WithDetail(SQLiteError{kBusy}));
    }
  }
}

Status openIdle(const std::shared_ptr<PoolState>& pool) {
  std::unique_lock lock(pool->mu);
  if (pool->closed) return Fail(ErrConnDone);
  if (pool->max_open != 0 && pool->open >= pool->max_open) return Ok();
  auto c = openCounted(*pool, lock);
  if (!c) return Fail(c.error());
  // Given back as any lease gives its connection back.
  (void)std::make_shared<Lease>(pool, std::move(*c));
  return Ok();
}

Result<Stmt> prepareOn(std::shared_ptr<Lease> lease, const Context& ctx, std::string_view sql) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto st = lease->conn().Prepare(sql);
  if (!st) return Fail(st.error());
  auto state = std::make_unique<Stmt::State>();
  state->lease = std::move(lease);
  state->stmt = st->stmt;
  state->entry = st->entry;
  state->ctx = ctx;
  state->token = ctx.Token();
  return Stmt(std::move(state));
}

Stmt::State::~State() {
  if (!lease) return;
  lease->conn().Return({stmt, entry});
  // A write dropped before its end ended with its reset.
  lease->conn().SettleTurn();
}

}  // namespace cv::db
