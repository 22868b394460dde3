#include "internal/db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/db/commit_count.h"
#include "internal/db/connection.h"
#include "internal/db/migrate.h"
#include "internal/db/schema_image.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::db {

namespace {

std::atomic<uint64_t> next_id{1};

// Every connection of the live database applies these when it opens. The busy
// timeout comes first so that the journal-mode switch already waits for a lock.
const std::vector<std::string> kLivePragmas = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA foreign_keys = ON",
    "PRAGMA journal_mode = WAL",
    "PRAGMA temp_store = 2",
    // The log's file is cut back to this size each time the log starts
    // over: a log that once grew long (a reader kept it, a burst of writes)
    // would otherwise keep its largest size on the disk for good.
    "PRAGMA journal_size_limit = 16777216",
};

Error osError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Opens the pool's first connection, which applies every connection setting
// (a file that is not a database, or one locked beyond the busy timeout,
// fails here), and runs sql on it. Either failure closes the pool.
Status firstConnection(DB& d, const std::shared_ptr<PoolState>& pool, const char* sql, std::string_view open_step,
                       std::string_view sql_step) {
  Context bg;
  auto lease = acquireLease(pool, bg);
  if (!lease) {
    d.Close();
    return Fail(Wrap(lease.error(), open_step));
  }
  if (auto st = (*lease)->conn().ExecPlain(sql); !st) {
    lease->reset();
    d.Close();
    return Fail(Wrap(st.error(), sql_step));
  }
  return Ok();
}

}  // namespace

std::string escapeSQLiteURIPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '#':
        out += "%23";
        break;
      case '?':
        out += "%3f";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// --- DB ---------------------------------------------------------------------

DB::DB(std::shared_ptr<PoolState> pool) : pool_(std::move(pool)), id_(next_id.fetch_add(1)) {}

DB::~DB() { Close(); }

Result<Stmt> DB::Prepare(const Context& ctx, std::string_view sql) {
  auto lease = acquireLease(pool_, ctx, sql);
  if (!lease) return Fail(lease.error());
  return prepareOn(std::move(*lease), ctx, sql);
}

struct Tx::State {
  std::shared_ptr<Lease> lease;
  Context ctx;
  bool done = false;
  // Its commit is not synced (BeginUnsynced): the connection syncs every
  // commit again once it ends.
  bool unsynced = false;

  // The transaction has ended: the next writer may go (its connection's
  // turn went back with the statement that ended it; this is the end SQLite
  // made on its own, seen later).
  void end() {
    done = true;
    Connection& c = lease->conn();
    // A setting of this connection alone: it takes no lock another writer
    // waits on, so it neither waits in line nor passes a turn on.
    if (unsynced && !c.InTransaction() && !c.ExecPlain("PRAGMA synchronous = FULL")) c.broken = true;
    unsynced = false;
    c.SettleTurn();
  }
  // Ends the transaction with ROLLBACK unless SQLite already ended it.
  Status rollback() {
    done = true;
    Connection& c = lease->conn();
    Status st = Ok();
    if (c.InTransaction()) {
      st = c.Run("ROLLBACK");
      if (c.InTransaction()) c.broken = true;
    }
    end();
    return st;
  }
};

namespace {
std::atomic<uint64_t> writeBegins{0};
}  // namespace

uint64_t WriteBeginsSoFar() { return writeBegins.load(std::memory_order_relaxed); }

Result<Tx> DB::Begin(const Context& ctx) { return begin(ctx, false); }

Result<Tx> DB::BeginUnsynced(const Context& ctx) { return begin(ctx, true); }

Result<Tx> DB::begin(const Context& ctx, bool unsynced) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (!pool_->read_only) writeBegins.fetch_add(1, std::memory_order_relaxed);
  // The turn before the connection: a writer waiting for its turn holds
  // no connection another writer's work may need.
  const bool turn = pool_->WritersTakeTurns();
  if (turn) {
    if (auto took = pool_->turns.Take(ctx, kTurnWait); !took) return Fail(took.error());
  }
  auto lease = acquireLease(pool_, ctx);
  if (!lease) {
    if (turn) pool_->turns.Give();
    return Fail(lease.error());
  }
  Connection& c = (*lease)->conn();
  if (turn) c.AdoptTurn();
  // The setting holds for the connection until the transaction ends
  // (State::end). Set outside Run, which would hand the turn just taken on
  // to the next writer and send this one to the back of the line to BEGIN.
  unsynced = unsynced && !pool_->read_only;
  if (unsynced) {
    if (auto st = c.ExecPlain("PRAGMA synchronous = NORMAL"); !st) {
      c.SettleTurn();
      return Fail(st.error());
    }
  }
  auto s = std::make_shared<Tx::State>();
  s->lease = std::move(*lease);
  s->ctx = ctx;
  s->unsynced = unsynced;
  // A BEGIN that fails gives the turn back with it.
  if (auto st = c.Run(pool_->read_only ? "BEGIN" : "BEGIN IMMEDIATE"); !st) {
    s->end();
    return Fail(st.error());
  }
  return Tx(std::move(s));
}

int DB::WritersWaiting() const { return pool_->turns.Waiting(); }

struct Conn::State {
  std::shared_ptr<Lease> lease;
};

Result<Conn> DB::Acquire(const Context& ctx) {
  auto lease = acquireLease(pool_, ctx);
  if (!lease) return Fail(lease.error());
  auto s = std::make_unique<Conn::State>();
  s->lease = std::move(*lease);
  return Conn(std::move(s));
}

void DB::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return;
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->cv.notify_all();
  // A checkpoint running now holds a connection, which closes as it comes
  // back; none starts after this.
  if (pool_->checkpointer) pool_->checkpointer->Stop();
}

uint64_t DB::LeasesSoFar() const { return pool_->leases.load(std::memory_order_relaxed); }

int DB::ShedIdle() {
  std::vector<std::unique_ptr<Connection>> shed;
  std::unique_ptr<Connection> kept;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed || pool_->idle.empty()) return 0;
    kept = std::move(pool_->idle.back());
    pool_->idle.pop_back();
    shed.swap(pool_->idle);
    pool_->open -= static_cast<int>(shed.size());
  }
  // Outside the lock: closing and releasing take a while, and the kept
  // connection is this call's alone until it goes back.
  const int closed = static_cast<int>(shed.size());
  shed.clear();
  sqlite3_db_release_memory(kept->handle());
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) {
      --pool_->open;
    } else {
      pool_->idle.push_back(std::move(kept));
    }
  }
  pool_->cv.notify_all();
  return closed;
}

Status DB::PrepareAhead(const Context& ctx, size_t connections, std::span<const std::string> sqls) {
  if (pool_->max_open > 0) connections = std::min(connections, static_cast<size_t>(pool_->max_open));
  if (connections == 0) return Ok();
  std::mutex mu;
  std::optional<Error> first;
  auto note = [&](const Error& e) {
    std::lock_guard lock(mu);
    if (!first) first = e;
  };
  // A thread for each, as opening one reads the whole schema; each holds its
  // connection until every one holds one, so no two prepare on the same.
  std::latch all_held(static_cast<std::ptrdiff_t>(connections));
  {
    std::vector<std::jthread> workers;
    workers.reserve(connections);
    for (size_t i = 0; i < connections; ++i) {
      workers.emplace_back([&] {
        auto lease = acquireLease(pool_, ctx);
        if (!lease) {
          note(lease.error());
        } else {
          for (const std::string& sql : sqls) {
            if (ctx.Done()) break;
            auto st = (*lease)->conn().Prepare(sql);
            if (!st) {
              note(st.error());
              continue;
            }
            (*lease)->conn().Return(*st);
          }
        }
        all_held.arrive_and_wait();
      });
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

Status DB::OpenAhead(size_t connections) {
  size_t missing = 0;
  {
    std::lock_guard lock(pool_->mu);
    const size_t open = static_cast<size_t>(std::max(pool_->open, 0));
    missing = connections > open ? connections - open : 0;
  }
  std::mutex mu;
  std::optional<Error> first;
  {
    std::vector<std::jthread> workers;
    workers.reserve(missing);
    for (size_t i = 0; i < missing; ++i) {
      workers.emplace_back([&] {
        if (auto st = openIdle(pool_); !st) {
          std::lock_guard lock(mu);
          if (!first) first = st.error();
        }
      });
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

const std::string& DB::Path() const { return pool_->path; }
bool DB::ReadOnly() const { return pool_->read_only; }
int DB::MaxOpenConns() const { return pool_->max_open; }

// --- Tx ---------------------------------------------------------------------

Tx::Tx(std::shared_ptr<State> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (s_ && !s_->done)
      s_->rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
    s_ = std::move(other.s_);
  }
  return *this;
}
Tx::~Tx() {
  if (s_ && !s_->done)
    s_->rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
}

bool Tx::Done() const { return !s_ || s_->done; }

Result<Stmt> Tx::Prepare(const Context& ctx, std::string_view sql) {
  if (Done()) return Fail(ErrTxDone);
  // SQLite ends a transaction on its own after some failures (an interrupt, a
  // full disk); from then on the work would run outside any transaction.
  if (!s_->lease->conn().InTransaction()) {
    s_->end();
    return Fail(ErrTxDone);
  }
  if (auto err = s_->ctx.Err()) {
    s_->rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
    return Fail(*err);
  }
  return prepareOn(s_->lease, ctx, sql);
}

Status Tx::Commit() {
  if (Done()) return Fail(ErrTxDone);
  if (auto err = s_->ctx.Err()) {
    s_->rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
    return Fail(*err);
  }
  Connection& c = s_->lease->conn();
  if (!c.InTransaction()) {
    s_->end();
    return Fail(ErrTxDone);
  }
  auto st = c.Run("COMMIT");
  if (!st) {
    s_->rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
    return st;
  }
  s_->end();
  return Ok();
}

Status Tx::Rollback() {
  if (Done()) return Fail(ErrTxDone);
  return s_->rollback();
}

// --- Conn -------------------------------------------------------------------

Conn::Conn(std::unique_ptr<State> s) : s_(std::move(s)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Stmt> Conn::Prepare(const Context& ctx, std::string_view sql) {
  if (!s_) return Fail(ErrConnDone);
  return prepareOn(s_->lease, ctx, sql);
}

bool Conn::InTransaction() const { return s_ && s_->lease->conn().InTransaction(); }

// --- TxScope ----------------------------------------------------------------

Result<TxScope> TxScope::Begin(const Context& ctx, Querier& q) {
  if (q.InTransaction()) return TxScope(q);
  if (auto* pool = dynamic_cast<DB*>(&q)) {
    auto tx = pool->Begin(ctx);
    if (!tx) return Fail(tx.error());
    TxScope s(q);
    s.own_tx_.emplace(std::move(*tx));
    s.q_ = &*s.own_tx_;
    return s;
  }
  auto* conn = dynamic_cast<Conn*>(&q);
  if (!conn) return Fail(Error("begin: unknown kind of querier"));
  writeBegins.fetch_add(1, std::memory_order_relaxed);
  if (auto r = conn->Exec(ctx, "BEGIN IMMEDIATE"); !r) return Fail(r.error());
  TxScope s(q);
  s.own_conn_ = conn;
  return s;
}

Result<TxScope> TxScope::BeginRead(const Context& ctx, Querier& q) {
  if (q.InTransaction()) return TxScope(q);
  std::unique_ptr<Conn> held;
  Conn* conn = dynamic_cast<Conn*>(&q);
  if (auto* pool = dynamic_cast<DB*>(&q)) {
    auto c = pool->Acquire(ctx);
    if (!c) return Fail(c.error());
    held = std::make_unique<Conn>(std::move(*c));
    conn = held.get();
  }
  if (!conn) return Fail(Error("begin: unknown kind of querier"));
  if (auto r = conn->Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  TxScope s(*conn);
  s.held_conn_ = std::move(held);
  s.own_conn_ = conn;
  return s;
}

Result<TxScope> TxScope::BeginSnapshot(const Context& ctx, DB& db, std::chrono::nanoseconds* held) {
  if (db.MaxOpenConns() == 1) return Fail(Error("single-connection pool"));
  auto c = db.Acquire(ctx);
  if (!c) return Fail(c.error());
  auto conn = std::make_unique<Conn>(std::move(*c));
  // Deferred: the snapshot is fixed by the first read, below.
  if (auto r = conn->Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  TxScope s(*conn);
  s.own_conn_ = conn.get();
  s.held_conn_ = std::move(conn);
  // Prepared before the lock: a connection that has not read the schema yet
  // reads and parses it here, not while every writer waits.
  auto first = s.own_conn_->Prepare(ctx, "SELECT 1 FROM sqlite_schema LIMIT 1");
  if (!first) return Fail(first.error());
  auto lock = db.Begin(ctx);
  if (!lock) return Fail(lock.error());
  const auto since = std::chrono::steady_clock::now();
  // With the lock held no transaction is half-way: the snapshot has every
  // write before this moment and none after it.
  auto read = first->Step();
  auto let_go = lock->Rollback();
  if (held) *held = std::chrono::steady_clock::now() - since;
  if (!read) return Fail(read.error());
  if (!let_go) return Fail(let_go.error());
  return s;
}

TxScope::TxScope(TxScope&& other) noexcept
    : q_(other.q_),
      own_tx_(std::move(other.own_tx_)),
      held_conn_(std::move(other.held_conn_)),
      own_conn_(other.own_conn_),
      done_(other.done_) {
  if (own_tx_) q_ = &*own_tx_;
  other.own_tx_.reset();
  other.own_conn_ = nullptr;
  other.done_ = true;
}

TxScope::~TxScope() {
  if (done_) return;
  // The own transaction ends here when Commit never ran: its work is undone.
  if (own_tx_ && !own_tx_->Done())
    own_tx_->Rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
  if (own_conn_ && own_conn_->InTransaction())
    own_conn_->Exec(Context(), "ROLLBACK")
        .Ignore("a connection still in a transaction is rolled back or closed as it goes back to the pool");
}

Result<Stmt> TxScope::Prepare(const Context& ctx, std::string_view sql) { return q_->Prepare(ctx, sql); }

Status TxScope::Commit() {
  if (done_) return Fail(ErrTxDone);
  done_ = true;
  if (own_tx_) return own_tx_->Commit();
  if (own_conn_) {
    auto r = own_conn_->Exec(Context(), "COMMIT");
    if (!r) {
      if (own_conn_->InTransaction())
        own_conn_->Exec(Context(), "ROLLBACK")
            .Ignore("a connection still in a transaction is rolled back or closed as it goes back to the pool");
      return Fail(r.error());
    }
  }
  return Ok();
}

// --- Opening ----------------------------------------------------------------

// A log a killed process left behind (no last close copied it back and
// removed it) is copied back and cut to nothing before the first request:
// otherwise every start after a kill goes on from the last one's end, and a
// till killed and started again and again fills its disk with the log.
// Without waiting: where another process reads or writes the file, its log
// is left to the checkpointer.
void emptyLeftLog(const std::shared_ptr<PoolState>& pool) {
  auto lease = acquireLease(pool, Context());
  if (!lease) return;
  Connection& c = (*lease)->conn();
  sqlite3* h = c.handle();
  sqlite3_busy_timeout(h, 0);
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
  // Its wait as every connection of the live database has it (the first of its settings).
  if (!c.ExecPlain(kLivePragmas.front().c_str())) c.broken = true;
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    logging::L().Warnf("database: the log left by the last run was not copied back: {}", sqlite3_errstr(rc));
  }
}

Result<std::unique_ptr<DB>> openRaw(std::string_view path_view) {
  std::string path(path_view);
  auto pool = std::make_shared<PoolState>();
  pool->path = path;
  pool->pragmas = kLivePragmas;
  if (path.find(":memory:") != std::string::npos) {
    // One connection is the whole database: a second would open another, empty one.
    pool->uri = ":memory:";
    pool->flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    pool->max_open = 1;
  } else {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty() && dir != ".") {
      // Its folder holds the shop's books too (journals, backups): owner-only.
      if (auto st = paths::MkdirAll(dir, 0700); !st) {
        return Fail(Wrap(st.error(), fmt::format("create data dir {}", Quote(dir))));
      }
    }
    // The database holds the shop's books and credentials: owner-only from birth.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(Wrap(osError("open", path, errno), fmt::format("create database file {}", Quote(path))));
    }
    ::close(fd);
    pool->uri = "file:" + escapeSQLiteURIPath(path) + "?mode=rw";
    pool->flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    pool->checkpointer = std::make_shared<Checkpointer>(pool);
  }
  auto d = std::make_unique<DB>(pool);
  if (auto st = firstConnection(*d, pool, "PRAGMA foreign_keys = ON", "ping sqlite", "enable foreign_keys pragma"); !st) {
    return Fail(st.error());
  }
  if (pool->checkpointer) emptyLeftLog(pool);
  return d;
}

Result<std::unique_ptr<DB>> Open(std::string_view path) {
  // A new database starts as this build's schema image where one is given;
  // the ledger check below then reads it as any reopen does.
  if (auto imaged = startFromSchemaImage(std::string(path)); !imaged) {
    logging::L().Warnf("database: cannot start from the schema image ({}); applying the migrations one by one",
                       imaged.error().message());
  }
  // This build's migrations and their ledger checksums are worked out beside
  // the first connection's opening, which reads the whole schema: each open
  // proves every applied migration against them. (Where no thread can be
  // had, they are worked out here, after the opening.)
  auto summed = std::async(std::launch::async | std::launch::deferred, summedEmbeddedMigrations);
  auto d = openRaw(path);
  if (!d) return d;
  auto src = summed.get();
  if (!src) {
    (*d)->Close();
    return Fail(Wrap(src.error(), "run migrations"));
  }
  if (auto st = migrateSummed(**d, *src, 0); !st) {
    (*d)->Close();
    return Fail(Wrap(st.error(), "run migrations"));
  }
  return d;
}

Result<std::unique_ptr<DB>> OpenReadOnly(std::string_view path) {
  auto pool = std::make_shared<PoolState>();
  pool->path = std::string(path);
  pool->read_only = true;
  pool->pragmas = {"PRAGMA busy_timeout = 5000"};
  pool->uri = "file:" + escapeSQLiteURIPath(path) + "?mode=ro";
  pool->flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto d = std::make_unique<DB>(pool);
  // Opening alone reads nothing; the schema read proves the file is a database.
  if (auto st = firstConnection(*d, pool, "SELECT count(*) FROM sqlite_schema", "ping sqlite (read-only)",
                                "ping sqlite (read-only)");
      !st) {
    return Fail(st.error());
  }
  return d;
}

Status InTx(const Context& ctx, Querier& q, const std::function<Status(Querier&)>& fn) {
  auto tx = TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  // On a failure the scope's end rolls back its own transaction; a joined one
  // is its holder's to end.
  if (Status st = fn(*tx); !st) return st;
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit tx"));
  return Ok();
}

Status WithTx(const Context& ctx, DB& db, const std::function<Status(Tx&)>& fn) {
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  // A throwing fn unwinds through tx, whose destructor rolls back.
  Status st = fn(*tx);
  if (!st) {
    if (!tx->Done())
      tx->Rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
    return st;
  }
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit tx"));
  return Ok();
}

}  // namespace cv::db
