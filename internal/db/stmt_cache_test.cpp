/*
 * Checks the statement cache through real connections: reuse, the bound, nested use of one text,
 * schema changes and closing. The main gauge is PreparesSoFar, read before and after a step, where
 * a difference of 0 means every statement came from the cache. Tests that depend on which
 * connection answers pin it with a transaction, an acquired connection or a Connection opened
 * directly.
 */
#include "internal/db/stmt_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "internal/db/connection.h"
#include "internal/db/db.h"
#include "internal/db/prepare_count.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;

// Statements SQLite holds open on a connection: the kept ones plus any out.
int openStatements(sqlite3* h) {
  int n = 0;
  // Walks SQLite's own list for the connection, so a statement the cache lost track of without
  // finalizing would still be counted.
  for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s; s = sqlite3_next_stmt(h, s)) ++n;
  return n;
}

// Reads the first column of every row. The Rows go at return, which gives the statement back
// before the caller looks at a count.
std::vector<int64_t> column0(Querier& q, std::string_view sql) {
  std::vector<int64_t> out;
  auto rows = q.Query(Context(), sql);
  EXPECT_TRUE(rows) << rows.error();
  if (!rows) return out;
  while (rows->Next()) {
    int64_t v = 0;
    EXPECT_TRUE(rows->Scan(v));
    out.push_back(v);
  }
  EXPECT_TRUE(rows->Err()) << rows->Err().error();
  return out;
}

TEST(StmtCache, RunningTheSameTextAgainPreparesNothing) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE t (x INTEGER)"));
  auto sale = [&](int64_t x) {
    return WithTx(ctx, d, [&](Tx& tx) -> Status {
      if (auto r = tx.Exec(ctx, "INSERT INTO t (x) VALUES (?)", x); !r) return Fail(r.error());
      auto n = tx.QueryRow(ctx, "SELECT COUNT(*) FROM t WHERE x <= ?", x).Get<int64_t>();
      if (!n) return Fail(n.error());
      return Ok();
    });
  };
  // The first sale fills the cache with its two statements and the transaction's own; the second,
  // with another value bound, must add no prepare.
  ASSERT_TRUE(sale(1));
  uint64_t before = PreparesSoFar();
  ASSERT_TRUE(sale(2));
  EXPECT_EQ(PreparesSoFar() - before, 0u) << "statements and BEGIN/COMMIT come from the cache";
  EXPECT_EQ(column0(d, "SELECT x FROM t ORDER BY x"), (std::vector<int64_t>{1, 2}));

  // What one user left on a kept statement never reaches the next: not its
  // bindings, not the rows it stopped reading.
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO t (x) VALUES (3)"));
  {
    // Leaves the block after one of three rows with 1 still bound, so the statement goes back
    // half-read and with a parameter set.
    auto rows = d.Query(ctx, "SELECT x FROM t WHERE x >= ? ORDER BY x", 1);
    ASSERT_TRUE(rows && rows->Next());
  }
  before = PreparesSoFar();
  {
    // Same text, so the same kept statement, this time run with nothing bound. A leftover 1 would
    // make it answer a row.
    auto bare = d.Prepare(ctx, "SELECT x FROM t WHERE x >= ? ORDER BY x");
    ASSERT_TRUE(bare) << bare.error();
    auto step = bare->Step();
    ASSERT_TRUE(step);
    EXPECT_FALSE(*step) << "a cleared parameter is NULL, and x >= NULL holds for no row";
  }
  EXPECT_EQ(PreparesSoFar() - before, 0u);
  EXPECT_EQ(column0(d, "SELECT x FROM t ORDER BY x"), (std::vector<int64_t>{1, 2, 3}));
}

// Uses one Connection without a pool's choice in between, so every statement lands in the same
// cache and the counts are exact.
TEST(StmtCache, KeepsToItsBoundDroppingTheLeastRecentlyUsed) {
  dbtest::TempDir dir;
  PoolState pool;
  pool.path = dir.Join("c.db");
  pool.uri = pool.path;
  pool.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  auto c = Connection::OpenWith(pool);
  ASSERT_TRUE(c) << c.error();
  Connection& conn = **c;
  constexpr int kBound = static_cast<int>(StmtCache::kBound);

  // The i-th text answers i, so a statement handed out for the wrong text shows.
  auto sqlOf = [](int i) { return fmt::format("SELECT {} + ?1", i); };
  // One full round of prepare, bind, step and return. The statement is free again before the next
  // text is asked, so an entry can always be dropped to make room.
  auto ask = [&](int i) -> std::optional<int64_t> {
    std::string sql = sqlOf(i);
    auto st = conn.Prepare(sql);
    if (!st) return std::nullopt;
    sqlite3_bind_int64(st->stmt, 1, 1000);
    std::optional<int64_t> v;
    if (sqlite3_step(st->stmt) == SQLITE_ROW) v = sqlite3_column_int64(st->stmt, 0);
    conn.Return(*st);
    return v;
  };
  // With a bound of 256 this asks texts 0 to 511, which leaves 256 to 511 kept.
  for (int i = 0; i < 2 * kBound; ++i) ASSERT_EQ(ask(i), 1000 + i) << i;
  EXPECT_EQ(openStatements(conn.handle()), kBound) << "the dropped statements were finalized";

  uint64_t before = PreparesSoFar();
  // Asked in the same order, so text 256 becomes the one used longest ago again.
  for (int i = kBound; i < 2 * kBound; ++i) ASSERT_EQ(ask(i), 1000 + i) << i;
  EXPECT_EQ(PreparesSoFar() - before, 0u) << "the most recent bound's worth are all kept";
  ASSERT_EQ(ask(0), 1000);
  EXPECT_EQ(PreparesSoFar() - before, 1u) << "the oldest had gone";
  // Its return pushed out the one used longest ago, the first of the second run.
  before = PreparesSoFar();
  // The newest of the run must still be there, while text 256 was dropped to make room for text 0
  // and costs one prepare.
  ASSERT_EQ(ask(2 * kBound - 1), 1000 + 2 * kBound - 1);
  EXPECT_EQ(PreparesSoFar() - before, 0u);
  ASSERT_EQ(ask(kBound), 1000 + kBound);
  EXPECT_EQ(PreparesSoFar() - before, 1u);

  // More statements out at once than the cache holds: the ones beyond it are
  // their users' own, and go when they come back.
  std::vector<StmtCache::Lent> out;
  for (int i = 0; i < kBound + 8; ++i) {
    // Texts from 768 on are new to the cache. The first 256 replace the free entries; for the last
    // 8 every entry is in use, so they are lent without one.
    auto st = conn.Prepare(sqlOf(3 * kBound + i));
    ASSERT_TRUE(st) << st.error();
    out.push_back(*st);
  }
  // All are stepped while all are out, so a statement finalized or shared too early would show as
  // a wrong number or a failed step.
  for (size_t i = 0; i < out.size(); ++i) {
    sqlite3_bind_int64(out[i].stmt, 1, 0);
    ASSERT_EQ(sqlite3_step(out[i].stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(out[i].stmt, 0), 3 * kBound + static_cast<int64_t>(i));
  }
  for (auto& l : out) conn.Return(l);
  EXPECT_EQ(openStatements(conn.handle()), kBound);
}

TEST(StmtCache, ATextInUseIsNeverLentTwice) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  ASSERT_TRUE(fx->db().Exec(ctx, "CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO t (x) VALUES (1), (2), (3)"));
  const std::string_view kAll = "SELECT x FROM t ORDER BY x";
  // One transaction is one connection: the nested query cannot escape to another.
  ASSERT_TRUE(WithTx(ctx, fx->db(), [&](Tx& tx) -> Status {
    std::vector<int64_t> outer;
    auto rows = tx.Query(ctx, kAll);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      int64_t v = 0;
      if (auto s = rows->Scan(v); !s) return s;
      outer.push_back(v);
      // The outer query has the kept statement, so this run gets one of its own, finalized when it
      // comes back. Sharing it would rewind or end the outer loop.
      EXPECT_EQ(column0(tx, kAll), (std::vector<int64_t>{1, 2, 3})) << "the nested run reads from the start";
    }
    if (auto s = rows->Err(); !s) return s;
    EXPECT_EQ(outer, (std::vector<int64_t>{1, 2, 3})) << "the outer loop was not moved by the nested runs";
    return Ok();
  }));
  uint64_t before = PreparesSoFar();
  ASSERT_TRUE(WithTx(ctx, fx->db(), [&](Tx& tx) -> Status {
    EXPECT_EQ(column0(tx, kAll), (std::vector<int64_t>{1, 2, 3}));
    return Ok();
  }));
  EXPECT_EQ(PreparesSoFar() - before, 0u) << "the kept statement came back free";
}

// SQLite prepares a kept statement afresh inside sqlite3_step when the schema has changed. That
// does not go through the counted prepare, so the columns change while the count stays the same.
TEST(StmtCache, KeptStatementsFollowSchemaChanges) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO t (a) VALUES (1)"));
  // Holding one connection keeps "SELECT *" in one cache, and makes a change run on d come from a
  // different connection.
  auto held = d.Acquire(ctx);
  ASSERT_TRUE(held) << held.error();
  const std::string_view kStar = "SELECT * FROM t";
  auto columns = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    auto rows = held->Query(ctx, kStar);
    EXPECT_TRUE(rows) << rows.error();
    // The row is fetched before the columns are counted: only the step brings the statement up to
    // the new schema.
    if (!rows || !rows->Next()) return out;
    for (int i = 0; i < rows->stmt().ColumnCount(); ++i) {
      out.push_back(std::string(rows->stmt().ColumnName(i)) + "=" + std::string(rows->stmt().Text(i)));
    }
    return out;
  };
  ASSERT_EQ(columns(), (std::vector<std::string>{"a=1"}));

  struct Case {
    const char* name;
    Querier* on;
    std::vector<const char*> change;
    std::vector<std::string> want;
  } cases[] = {
      {"a column added by another connection", &d, {"ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'"}, {"a=1", "b=x"}},
      {"the table rebuilt on the same connection",
       &*held,
       {"DROP TABLE t", "CREATE TABLE t (c TEXT, d INTEGER)", "INSERT INTO t VALUES ('y', 7)"},
       {"c=y", "d=7"}},
      {"a column renamed", &*held, {"ALTER TABLE t RENAME COLUMN c TO e"}, {"e=y", "d=7"}},
      {"a column added by another connection again", &d, {"ALTER TABLE t ADD COLUMN f INTEGER DEFAULT 9"},
       {"e=y", "d=7", "f=9"}},
  };
  // The cases build on each other in order: (a, b), then the rebuilt (c, d), then (e, d), then (e,
  // d, f).
  for (const auto& c : cases) {
    for (const char* sql : c.change) {
      auto r = c.on->Exec(ctx, sql);
      ASSERT_TRUE(r) << c.name << ": " << sql << ": " << r.error();
    }
    uint64_t before = PreparesSoFar();
    EXPECT_EQ(columns(), c.want) << c.name;
    EXPECT_EQ(PreparesSoFar() - before, 0u) << c.name << ": the kept statement answered";
  }
}

// Leaves both sorts of statement behind, a kept one returned half-read and a nested one of its
// own, then uses the log file's removal as the sign that the connection really closed.
TEST(StmtCache, ClosingFinalizesEveryKeptStatement) {
  dbtest::TempDir dir;
  std::string path = dir.Join("close.db");
  {
    auto d = openRaw(path);
    ASSERT_TRUE(d) << d.error();
    Context ctx;
    ASSERT_TRUE((*d)->Exec(ctx, "CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE((*d)->Exec(ctx, "INSERT INTO t (x) VALUES (1), (2)"));
    ASSERT_TRUE(WithTx(ctx, **d, [&](Tx& tx) -> Status {
      auto outer = tx.Query(ctx, "SELECT x FROM t");
      if (!outer || !outer->Next()) return Fail(Error("no row"));
      EXPECT_EQ(column0(tx, "SELECT x FROM t").size(), 2u);
      return Ok();  // the outer rows are left half-read
    }));
    // Shows the log exists before closing, so its absence afterwards means something.
    ASSERT_TRUE(fs::exists(path + "-wal"));
    (*d)->Close();
  }
  // SQLite removes the write-ahead log when the file's last connection
  // closes; a statement left unfinalized would keep that connection open.
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST(SQLite, KeepsNoMemoryStatistics) {
  auto fx = dbtest::FreshDB::MustMake();
  // A query runs first so that SQLite has allocated memory; a zero then comes from the counting
  // being off, not from nothing having been used.
  ASSERT_TRUE(fx->db().QueryRow(Context(), "SELECT COUNT(*) FROM schema_migrations").Get<int64_t>());
  // Counted only while the statistics run; their mutex is what was switched off.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

}  // namespace
}  // namespace cv::db
