#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "internal/db/checkpointer.h"
#include "internal/db/commit_count.h"
#include "internal/db/errors.h"
#include "internal/db/migrate.h"
#include "internal/db/prepare_count.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/sync_count.h"
#include "tests/support/eventually.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int64_t Count(Querier& q, std::string_view sql) {
  auto n = q.QueryRow(Context(), sql).Get<int64_t>();
  EXPECT_TRUE(n) << n.error();
  return n.value_or(-1);
}

// How many migrations the build carries: a fresh database records each.
int64_t Carried() {
  auto list = loadMigrations();
  EXPECT_TRUE(list) << list.error();
  return list ? static_cast<int64_t>(list->size()) : -1;
}

TEST(Open, FreshDatabaseInAMissingFolderIsCreatedOwnerOnlyAndMigrated) {
  dbtest::TempDir dir;
  std::string path = dir.Join("a/b/corvane-pos.db");
  auto d = Open(path);
  ASSERT_TRUE(d) << d.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the database is owner-only from birth";
  EXPECT_EQ(Count(**d, "SELECT COUNT(*) FROM schema_migrations"), Carried());
  EXPECT_EQ(Count(**d, "SELECT MAX(version) FROM schema_migrations"), LatestMigrationVersion());
  EXPECT_EQ(Count(**d, "SELECT COUNT(*) FROM schema_lineage WHERE reset_marker = '2026-09-migration-baseline-reset'"), 1);
  auto mode = (*d)->QueryRow(Context(), "PRAGMA journal_mode").Get<std::string>();
  EXPECT_EQ(mode.value_or(""), "wal");
  EXPECT_EQ(Count(**d, "PRAGMA foreign_keys"), 1);
  // The write-ahead log's companions take the database's mode.
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Open, ReopenAppliesAndRewritesNothing) {
  auto fx = dbtest::FreshDB::MustMake();
  ASSERT_TRUE(fx->db().Exec(Context(), "UPDATE schema_migrations SET applied_at = '2000-01-01 00:00:00'"));
  ASSERT_TRUE(fx->Reopen());
  EXPECT_EQ(Count(fx->db(), "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = '2000-01-01 00:00:00'"), Carried());
}

TEST(Open, PathsThatLookLikeURIPartsOpenExactlyThere) {
  dbtest::TempDir dir;
  for (const char* name : {"a#b.db", "what?.db", "100%.db", "with space.db"}) {
    std::string path = dir.Join(name);
    auto d = openRaw(path);
    ASSERT_TRUE(d) << name << ": " << d.error();
    ASSERT_TRUE((*d)->Exec(Context(), "CREATE TABLE t (x)"));
    (*d)->Close();
    EXPECT_TRUE(fs::exists(path)) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4)
      << "no truncated names beside them";
}

TEST(Open, EscapeSQLiteURIPath) {
  EXPECT_EQ(escapeSQLiteURIPath("C:\\data dir\\a%b#c?d.db"), "C:\\data dir\\a%25b%23c%3fd.db");
  EXPECT_EQ(escapeSQLiteURIPath("plain/path.db"), "plain/path.db");
}

TEST(Open, InMemoryCreatesNoFile) {
  dbtest::TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto d = Open(":memory:");
  fs::current_path(old);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(Count(**d, "SELECT COUNT(*) FROM schema_migrations"), Carried());
  // One database across every use of the handle.
  ASSERT_TRUE(WithTx(Context(), **d, [](Tx& tx) -> Status {
    auto r = tx.Exec(Context(), "INSERT INTO settings (key, value) VALUES ('k', 'v')");
    if (!r) return Fail(r.error());
    return Ok();
  }));
  EXPECT_EQ(Count(**d, "SELECT COUNT(*) FROM settings WHERE key = 'k'"), 1);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Open, FailuresNameTheirStep) {
  dbtest::TempDir dir;
  std::string junk = dir.Join("junk.db");
  std::ofstream(junk) << std::string(4096, 'x');
  auto d = Open(junk);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("ping sqlite: ")) << d.error();
  EXPECT_EQ(AsSQLite(d.error())->primary(), kNotADB);

  std::string file = dir.Join("plainfile");
  std::ofstream(file) << "x";
  d = Open(file + "/sub/x.db");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("create data dir \"" + file + "/sub\": ")) << d.error();

  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  d = Open(dir.Join("new.db"));
  ::chmod(dir.path().c_str(), 0700);
  if (::geteuid() != 0) {
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().message().starts_with("create database file ")) << d.error();
  }
}

TEST(OpenReadOnly, ReadsButNeverWritesOrCreates) {
  dbtest::TempDir dir;
  auto missing = OpenReadOnly(dir.Join("nope.db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("ping sqlite (read-only): ")) << missing.error();
  EXPECT_FALSE(fs::exists(dir.Join("nope.db")));

  auto fx = dbtest::FreshDB::MustMake();
  auto ro = OpenReadOnly(fx->path());
  ASSERT_TRUE(ro) << ro.error();
  EXPECT_EQ(Count(**ro, "SELECT COUNT(*) FROM schema_migrations"), Carried());
  auto w = (*ro)->Exec(Context(), "DELETE FROM settings");
  ASSERT_FALSE(w);
  EXPECT_EQ(AsSQLite(w.error())->primary(), 8 /* SQLITE_READONLY */);
}

Status Insert(Querier& tx, std::string_view key) {
  auto r = tx.Exec(Context(), "INSERT INTO settings (key, value) VALUES (?, 'v')", key);
  if (!r) return Fail(r.error());
  return Ok();
}

TEST(WithTx, CommitsOrLeavesNothing) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  ASSERT_TRUE(WithTx(Context(), d, [](Tx& tx) { return Insert(tx, "kept"); }));
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key = 'kept'"), 1);

  const Error refused("refused");
  auto st = WithTx(Context(), d, [&](Tx& tx) -> Status {
    if (auto s = Insert(tx, "gone"); !s) return s;
    return Fail(refused);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(refused)) << "the function's own error value, unwrapped";
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key = 'gone'"), 0);

  // It throws; there is no answer to look at.
  EXPECT_THROW((void)WithTx(Context(), d,
                            [](Tx& tx) -> Status {
                              // The throw after it undoes the write, which is what the test checks.
                              (void)Insert(tx, "thrown");
                              throw std::runtime_error("fault");
                            }),
               std::runtime_error);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key = 'thrown'"), 0);
  // The connection went back clean: a new transaction begins at once.
  ASSERT_TRUE(WithTx(Context(), d, [](Tx& tx) { return Insert(tx, "after"); }));
}

// What reaches the disk: a committed transaction or an autocommitted write
// counts once; reads and rolled-back work count nothing.
TEST(CommitsSoFar, CountsWritesThatReachedTheDisk) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  const uint64_t before = CommitsSoFar();
  ASSERT_TRUE(WithTx(Context(), d, [](Tx& tx) -> Status {
    if (auto s = Insert(tx, "one"); !s) return s;
    return Insert(tx, "two");
  }));
  EXPECT_EQ(CommitsSoFar(), before + 1) << "two rows in one transaction";
  ASSERT_TRUE(Insert(d, "three"));
  EXPECT_EQ(CommitsSoFar(), before + 2) << "an autocommitted write";
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key IN ('one', 'two', 'three')"), 3);
  // The refusal undoes the write, which the count below checks.
  (void)WithTx(Context(), d, [](Tx& tx) -> Status {
    // The refusal after it undoes the write, which the count below checks.
    (void)Insert(tx, "undone");
    return Fail(Error("refused"));
  });
  EXPECT_EQ(CommitsSoFar(), before + 2) << "reads and a rollback";
}

// The write-ahead log as its index (the "-shm" file, laid out as SQLite
// documents the wal-index) tells it: the frames the log holds and how many
// of them were copied back into the database.
struct logState {
  uint32_t frames = 0, copied = 0;
};
logState logOf(const std::string& db_path) {
  std::ifstream f(db_path + "-shm", std::ios::binary);
  char index[100] = {};
  f.read(index, sizeof index);
  EXPECT_TRUE(f) << "no log index beside " << db_path;
  logState s;
  std::memcpy(&s.frames, index + 16, sizeof s.frames);  // the header's mxFrame
  std::memcpy(&s.copied, index + 96, sizeof s.copied);  // the checkpoint's nBackfill
  return s;
}

// A commit begun unsynced asks the disk for no sync, yet what it wrote is
// there for every other connection; the connection it ran on syncs every
// commit again afterwards, as every other does.
TEST(BeginUnsynced, ItsCommitAsksTheDiskForNoSyncAndTheConnectionSyncsAgainAfter) {
  dbtest::SyncsSoFar();  // counted from here on, for the databases opened after
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  CheckpointsHeld held;
  ASSERT_TRUE(fx->db().Exec(ctx, "CREATE TABLE kept (v INTEGER)"));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    uint64_t before = dbtest::SyncsSoFar();
    {
      auto tx = fx->db().BeginUnsynced(ctx);
      ASSERT_TRUE(tx) << tx.error();
      ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO kept (v) VALUES (?)", i));
      ASSERT_TRUE(tx->Commit());
    }
    EXPECT_EQ(dbtest::SyncsSoFar(), before) << "no sync of its own";
    EXPECT_EQ(fx->db().QueryRow(ctx, "SELECT COUNT(*) FROM kept").Get<int64_t>().value_or(-1), i + 1);
    before = dbtest::SyncsSoFar();
    ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO kept (v) VALUES (?)", 1000 + i));
    ASSERT_TRUE(fx->db().Exec(ctx, "DELETE FROM kept WHERE v = ?", 1000 + i));
    EXPECT_GE(dbtest::SyncsSoFar(), before + 2) << "every other commit syncs, on whichever connection";
  }
  // One that rolls back leaves its connection syncing too.
  {
    auto tx = fx->db().BeginUnsynced(ctx);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(tx->Rollback());
  }
  const uint64_t before = dbtest::SyncsSoFar();
  ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO kept (v) VALUES (99)"));
  EXPECT_GT(dbtest::SyncsSoFar(), before);
}

// The commit that takes the log past its size does not copy the log back
// itself (the syncs of a checkpoint inside whichever write came then, a
// tender as often as not): the pool's checkpointer does, after it; and so
// each time the log, started over, fills again.
TEST(Checkpoints, ACommitThatFillsTheLogLeavesItsCheckpointToTheBackground) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE big (b BLOB)"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t before = CheckpointsSoFar();
    {
      CheckpointsHeld held;
      // The second fill a little longer than the first.
      ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(?))", 6000000 + round * 1000000));
      logState filled = logOf(fx->path());
      EXPECT_GT(filled.frames, 1000u);
      EXPECT_EQ(filled.copied, 0u) << "the commit checkpointed the log itself";
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return CheckpointsSoFar() > before; }))
        << "the full log was not checkpointed";
    EXPECT_LT(logOf(fx->path()).frames, 10u) << "the log, copied back whole, did not start over";
    ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (x'01')"));
    EXPECT_LT(logOf(fx->path()).frames, 1000u) << "the next write goes on in the new log";
  }
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM big"), 4);
}

// A log that cannot start over (a reader reads from it, as the sale
// screen's reads do all day) stays past its size after its checkpoint: the
// commits after it do not each wake the checkpointer again (a pair of syncs
// each), only one that has grown the log by its size once more.
TEST(Checkpoints, ALogAReaderKeepsLongIsCheckpointedOnceItGrewAgainNotEveryCommit) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE big (b BLOB)"));
  auto lent = d.Acquire(ctx);
  ASSERT_TRUE(lent) << lent.error();
  std::optional<Conn> reader(std::move(*lent));
  const uint64_t before = CheckpointsSoFar();
  {
    CheckpointsHeld held;
    ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(6000000))"));
    // Its snapshot holds the whole log: the log cannot start over under it.
    ASSERT_TRUE(reader->Exec(ctx, "BEGIN"));
    EXPECT_EQ(Count(*reader, "SELECT COUNT(*) FROM big"), 1);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return CheckpointsSoFar() > before; }));
  const uint64_t first = CheckpointsSoFar();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (x'01')"));
  EXPECT_GT(logOf(fx->path()).frames, 1000u) << "the log went on from its end";
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(6000000))"));
  ASSERT_TRUE(testsupport::Eventually([&] { return CheckpointsSoFar() > first; }));
  EXPECT_EQ(CheckpointsSoFar(), first + 1) << "the small commits past the size each woke the checkpointer";
  ASSERT_TRUE(reader->Exec(ctx, "COMMIT"));
  reader.reset();
}

// The first commit into a log copied back whole starts the log over, and
// SQLite syncs the new log's header before that commit's frames (so that
// the old log's frames, still in the file, cannot pass for the new one's
// after a power cut): a second sync in whichever write came first, a tender
// as often as not. The checkpointer starts the log over itself, in a write
// of its own, its header synced; the next synced commit makes its one sync.
// A log a reader still reads from cannot start over: the checkpointer then
// writes nothing, and starts it over once the reader has gone.
TEST(Checkpoints, TheCheckpointerStartsTheLogOverSoTheNextCommitMakesOneSync) {
  dbtest::SyncsSoFar();  // counted from here on, for the databases opened after
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE big (b BLOB)"));
  enum class Reader { None, Stays, Leaves };
  for (Reader reader_is : {Reader::None, Reader::Stays, Reader::Leaves}) {
    SCOPED_TRACE(static_cast<int>(reader_is));
    std::optional<Conn> reader;
    const uint64_t before = CheckpointsSoFar();
    const uint64_t checkpoint_syncs = dbtest::CountsOf(fx->path()).CheckpointSyncs;
    logState filled;
    {
      CheckpointsHeld held;
      ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(6000000))"));
      filled = logOf(fx->path());
      if (reader_is != Reader::None) {
        auto lent = d.Acquire(ctx);
        ASSERT_TRUE(lent) << lent.error();
        reader.emplace(std::move(*lent));
        ASSERT_TRUE(reader->Exec(ctx, "BEGIN"));
        EXPECT_GT(Count(*reader, "SELECT COUNT(*) FROM big"), 0);
      }
    }
    if (reader_is == Reader::Leaves) {
      ASSERT_TRUE(testsupport::Eventually([&] { return logOf(fx->path()).copied == filled.frames; }))
          << "the full log was not copied back";
      ASSERT_TRUE(reader->Exec(ctx, "COMMIT"));
      reader.reset();
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return CheckpointsSoFar() > before; }))
        << "the full log was not checkpointed";
    const logState checkpointed = logOf(fx->path());
    // The checkpoint's two (the log's, the database's) and, where the log
    // started over, its new header's, synced before any frame of the new log.
    EXPECT_EQ(dbtest::CountsOf(fx->path()).CheckpointSyncs - checkpoint_syncs, reader ? 2u : 3u);
    if (reader) {
      EXPECT_EQ(checkpointed.frames, filled.frames) << "the checkpointer wrote into a log it could not start over";
      EXPECT_EQ(checkpointed.copied, checkpointed.frames) << "copied back whole, the reader's snapshot too";
    } else {
      EXPECT_LT(checkpointed.frames, 10u) << "the checkpointer did not start the log over";
    }
    const uint64_t synced = dbtest::CountsOf(fx->path()).Syncs;
    ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (x'01')"));
    EXPECT_EQ(dbtest::CountsOf(fx->path()).Syncs - synced, 1u) << "the commit after the checkpoint";
    if (reader) {
      ASSERT_TRUE(reader->Exec(ctx, "COMMIT"));
    }
  }
}

// The checkpointer's write takes its turn behind a writer already in its
// transaction, and after that writer's commit (it wrote past what was
// copied) writes nothing.
TEST(Checkpoints, TheLogsStartOverWaitsItsTurnAndYieldsToACommitBeforeIt) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE big (b BLOB)"));
  const uint64_t before = CheckpointsSoFar();
  std::optional<Tx> writer;
  {
    CheckpointsHeld held;
    ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(6000000))"));
    auto tx = d.Begin(ctx);
    ASSERT_TRUE(tx) << tx.error();
    writer.emplace(std::move(*tx));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return d.WritersWaiting() > 0; })) << "the checkpointer took no turn";
  EXPECT_EQ(CheckpointsSoFar(), before);
  ASSERT_TRUE(writer->Exec(ctx, "INSERT INTO big VALUES (x'01')"));
  ASSERT_TRUE(writer->Commit());
  writer.reset();
  const logState committed = logOf(fx->path());
  ASSERT_TRUE(testsupport::Eventually([&] { return CheckpointsSoFar() > before; }));
  const logState after = logOf(fx->path());
  EXPECT_EQ(after.frames, committed.frames) << "the checkpointer wrote after the commit it waited for";
  EXPECT_GT(after.frames, 1000u);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM big"), 2);
}

// Commits that follow each other without a gap, as sixteen tills' and
// clients' writes do on a busy main till, leave no moment between two of
// them in which the log could start over: a log that only ever started over
// in such a moment grew for as long as they came (845 MB beside a 143 MB
// database in ten minutes). Past its bound the log starts over all the
// same, within the write turn.
TEST(Checkpoints, ALogUnderCommitsWithoutAGapStartsOverWithinItsBound) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE big (b BLOB)"));
  constexpr uint32_t kBound = Checkpointer::kBoundPages;
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<uint32_t> longest{0};
  std::atomic<bool> started_over{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        if (!d.Exec(ctx, "INSERT INTO big VALUES (randomblob(200000))")) {
          failed.store(true);
          break;
        }
        const uint32_t frames = logOf(fx->path()).frames;
        uint32_t seen = longest.load();
        while (frames > seen && !longest.compare_exchange_weak(seen, frames)) {
        }
        // Started over once it was past its bound; or, four times past it
        // (what the writers add while the checkpointer copies the log back
        // and waits its turn, on the slowest disk, is far less), never will.
        if (longest.load() > kBound && frames < kBound / 2) started_over.store(true);
        if (started_over.load() || frames > 4 * kBound) stop.store(true);
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_FALSE(failed.load());
  EXPECT_TRUE(started_over.load()) << "the log grew to " << longest.load() << " pages under commits without a gap";
}

// Once a log grew long (a reader kept it from starting over while a large
// write went in), its file is cut back when the log starts over, not kept
// at its largest size on the disk for good.
TEST(Checkpoints, ALogsFileIsCutBackWhenTheLogStartsOver) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE big (b BLOB)"));
  const std::string wal = fx->path() + "-wal";
  const uint64_t before = CheckpointsSoFar();
  {
    auto lent = d.Acquire(ctx);
    ASSERT_TRUE(lent) << lent.error();
    Conn reader(std::move(*lent));
    ASSERT_TRUE(reader.Exec(ctx, "BEGIN"));
    EXPECT_EQ(Count(reader, "SELECT COUNT(*) FROM big"), 0);
    {
      CheckpointsHeld held;
      ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(30000000))"));
      ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(10000000))"));
    }
    EXPECT_GT(fs::file_size(wal), 40'000'000u);
    ASSERT_TRUE(reader.Exec(ctx, "COMMIT"));
  }
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (randomblob(6000000))"));
  ASSERT_TRUE(testsupport::Eventually([&] { return CheckpointsSoFar() > before && logOf(fx->path()).frames < 10; }))
      << "the log did not start over";
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO big VALUES (x'01')"));
  EXPECT_LE(fs::file_size(wal), 16u << 20) << "the log's file kept its largest size";
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM big"), 4);
}

// A till killed with writes in its log (no last close copied them back)
// starts with the log copied back and its file emptied: otherwise each start
// after a kill went on from the last one's end (36 MiB to 331 MiB in seven
// kills, until a small data disk was full).
TEST(Checkpoints, AStartCopiesBackTheLogAKilledRunLeft) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  ASSERT_TRUE(fx->db().Exec(ctx, "CREATE TABLE big (b BLOB)"));
  fx->Close();
  const std::string wal = fx->path() + "-wal";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto d = Open(fx->path());
    CheckpointsHeld held;
    bool ok = d && (*d)->Exec(ctx, "INSERT INTO big VALUES (randomblob(3000000))");
    if (ok) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer could not leave its log";
  ASSERT_GT(fs::file_size(wal), 3'000'000u);
  ASSERT_TRUE(fx->Reopen());
  EXPECT_EQ(fs::file_size(wal), 0u) << "the start went on in the killed run's log";
  EXPECT_EQ(Count(fx->db(), "SELECT COUNT(*) FROM big"), 1);
}

// A quiet pool keeps one idle connection and closes the rest; a connection
// out with its user is never touched, and the pool goes on serving.
TEST(ShedIdle, KeepsOneIdleConnectionAndLeavesTheLentOnesAlone) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  const uint64_t leases = d.LeasesSoFar();
  auto lent = d.Acquire(Context());
  ASSERT_TRUE(lent);
  std::optional<Conn> held(std::move(*lent));
  ASSERT_TRUE(held->Exec(Context(), "CREATE TEMP TABLE mine (x)"));
  {
    std::vector<Conn> more;
    for (int i = 0; i < 3; ++i) more.push_back(std::move(*d.Acquire(Context())));
  }
  EXPECT_GE(d.LeasesSoFar() - leases, 4u);
  EXPECT_EQ(d.ShedIdle(), 2);
  EXPECT_EQ(d.ShedIdle(), 0) << "one is kept";
  EXPECT_TRUE(held->Exec(Context(), "INSERT INTO mine VALUES (1)")) << "the lent connection is its user's still";
  ASSERT_TRUE(Insert(d, "after"));
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key = 'after'"), 1);
  held.reset();
  d.Close();
  EXPECT_EQ(d.ShedIdle(), 0) << "a closed pool has nothing to shed";
}

// A warm-up's statements, recorded on its thread, are ready on every
// connection the pool lends at once afterwards.
TEST(PrepareAhead, ThreeConnectionsAtOnceFindTheRecordedStatementsReady) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  const std::vector<std::string> want = {"SELECT COUNT(*) FROM settings", "SELECT COUNT(*) FROM settings WHERE key > ''"};
  std::vector<std::string> recorded;
  {
    StatementRecording rec;
    // Only the statements they run are recorded and checked.
    (void)Count(d, want[0]);
    (void)Count(d, want[1]);
    (void)Count(d, want[0]);
    // Only the statements they run are recorded and checked.
    std::thread([&] { (void)Count(d, "SELECT 1"); }).join();
    recorded = rec.Texts();
  }
  EXPECT_EQ(recorded, want) << "each once, in order, and only this thread's";

  ASSERT_TRUE(d.PrepareAhead(Context(), 3, recorded));
  const uint64_t before = PreparesSoFar();
  {
    std::vector<Conn> held;
    for (int i = 0; i < 3; ++i) {
      auto c = d.Acquire(Context());
      ASSERT_TRUE(c) << c.error();
      held.push_back(std::move(*c));
    }
    for (Conn& c : held) {
      // Only that each connection prepares the statement matters.
      for (const auto& sql : recorded) (void)Count(c, sql);
    }
  }
  EXPECT_EQ(PreparesSoFar(), before) << "a statement was prepared again on a connection";

  auto bad = d.PrepareAhead(Context(), 2, std::vector<std::string>{"SELECT x FROM nowhere", want[0]});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no such table"), std::string::npos) << bad.error().message();
}

// A statement goes to an idle connection that keeps it, though another was
// given back since (the start's own readers open connections beside the
// ones its warm-up drew on); one that no connection keeps goes to the
// connection given back last, and so does a transaction. Each connection
// has a temporary table of its own: a statement on the other one fails.
TEST(StatementLease, FindsTheConnectionThatKeepsItsStatement) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  // Starts from one idle connection; how many it let go does not matter.
  (void)d.ShedIdle();
  const std::string kept = "SELECT COUNT(*) FROM on_warm";
  std::optional<Conn> warm(std::move(*d.Acquire(Context())));
  std::optional<Conn> fresh(std::move(*d.Acquire(Context())));
  ASSERT_TRUE(warm->Exec(Context(), "CREATE TEMP TABLE on_warm (x)"));
  ASSERT_TRUE(fresh->Exec(Context(), "CREATE TEMP TABLE on_fresh (x)"));
  ASSERT_EQ(Count(*warm, kept), 0);
  warm.reset();
  fresh.reset();  // given back last

  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM on_fresh"), 0) << "a new statement goes to the connection given back last";
  EXPECT_EQ(Count(d, kept), 0) << "not on the connection that keeps it";
  // That one was given back last now.
  auto tx = d.Begin(Context());
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_EQ(Count(*tx, "SELECT COUNT(*) FROM on_warm WHERE x IS NULL"), 0)
      << "the transaction is not on the connection given back last";
  ASSERT_TRUE(tx->Rollback());
}

// The start's opening ahead: the pool ends with the connections asked for,
// all idle, however many it held before, and a connection lent meanwhile
// stays its borrower's.
TEST(OpenAhead, OpensWhatThePoolLacksAndLeavesItIdle) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  // Starts from one idle connection; how many it let go does not matter.
  (void)d.ShedIdle();
  ASSERT_TRUE(d.OpenAhead(3));
  ASSERT_TRUE(d.OpenAhead(3)) << "asked again: nothing to open";
  EXPECT_EQ(d.ShedIdle(), 2) << "three idle, of which one is kept";
  auto held = d.Acquire(Context());
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(d.OpenAhead(4));
  EXPECT_TRUE(held->Exec(Context(), "CREATE TEMP TABLE mine (x)")) << "the lent connection is its user's still";
  EXPECT_EQ(d.ShedIdle(), 2) << "three idle beside the lent one, of which one is kept";
  d.Close();
  EXPECT_FALSE(d.OpenAhead(2)) << "a closed pool opens nothing";
}

// A store's own transaction: begun on the pool or a bare connection and undone
// unless committed; joined (never committed or undone) inside a caller's.
TEST(TxScope, OwnsOrJoinsTheTransaction) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  auto scoped = [&](Querier& q, std::string_view key, bool commit) -> Status {
    auto tx = TxScope::Begin(ctx, q);
    if (!tx) return Fail(tx.error());
    if (auto st = Insert(*tx, key); !st) return st;
    return commit ? tx->Commit() : Ok();
  };
  ASSERT_TRUE(scoped(d, "pool.kept", true));
  ASSERT_TRUE(scoped(d, "pool.gone", false));
  auto conn = d.Acquire(ctx);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(scoped(*conn, "conn.kept", true));
  ASSERT_TRUE(scoped(*conn, "conn.gone", false));
  EXPECT_FALSE(conn->InTransaction()) << "the scope's end closed what it began";
  {
    auto outer = d.Begin(ctx);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(scoped(*outer, "joined.uncommitted", false));
    ASSERT_TRUE(scoped(*outer, "joined.committed", true));
    EXPECT_FALSE(outer->Done()) << "a joined scope never ends the caller's transaction";
    ASSERT_TRUE(outer->Rollback());
  }
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key IN ('pool.kept', 'conn.kept')"), 2);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key GLOB '*.gone' OR key GLOB 'joined.*'"), 0)
      << "uncommitted own work and the rolled-back caller's work leave nothing";

  auto read = TxScope::BeginRead(ctx, d);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Own());
  ASSERT_TRUE(scoped(d, "written.meanwhile", true)) << "a read scope takes no write lock";
}

TEST(WithTx, CancelledContextRollsBackAndCommitFails) {
  auto fx = dbtest::FreshDB::MustMake();
  auto [ctx, cancel] = WithCancel(Context());
  auto st = WithTx(ctx, fx->db(), [&](Tx& tx) -> Status {
    if (auto s = Insert(tx, "half"); !s) return s;
    cancel();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error();
  EXPECT_TRUE(st.error().message().starts_with("commit tx: ")) << st.error();
  EXPECT_EQ(Count(fx->db(), "SELECT COUNT(*) FROM settings WHERE key = 'half'"), 0);

  auto begun = WithTx(ctx, fx->db(), [](Tx&) { return Ok(); });
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().message().starts_with("begin tx: ")) << begun.error();
}

// The write lock is taken at BEGIN: while one transaction holds it, a
// second never starts its work, and it gives up at BEGIN when the lock
// outlasts the busy timeout. Its end is the event the case waits on: with a
// lock taken later, the second would have run its first step by then.
TEST(WithTx, SecondWriterWaitsAtBeginUntilTheFirstCommits) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  auto first = d.Begin(Context());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(Insert(*first, "first"));
  std::atomic<bool> begun{false};
  Status refused = Ok();
  std::thread([&] {
    refused = WithTx(Context(), d, [&](Tx& tx) {
      begun = true;
      return Insert(tx, "refused");
    });
  }).join();
  EXPECT_FALSE(begun.load()) << "the write lock is taken at BEGIN";
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("begin tx: ")) << refused.error();
  ASSERT_NE(AsSQLite(refused.error()), nullptr) << refused.error();
  EXPECT_EQ(AsSQLite(refused.error())->primary(), kBusy) << refused.error();

  // A writer that asks while the lock is held goes on once it is let go.
  const uint64_t asked = WriteBeginsSoFar();
  std::thread second([&] {
    auto st = WithTx(Context(), d, [&](Tx& tx) { return Insert(tx, "second"); });
    EXPECT_TRUE(st) << st.error();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return WriteBeginsSoFar() != asked; }));
  ASSERT_TRUE(first->Commit());
  second.join();
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key IN ('first', 'second')"), 2);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key = 'refused'"), 0);
}

// The pool's writers take turns before SQLite's lock: a writer waiting for
// its turn gives up when its request does, and the turn a transaction held
// passes on however it ended (commit, rollback, SQLite ending it, or the Tx
// dropped).
TEST(WithTx, AWriterWaitingForItsTurnStopsWithItsContextAndEveryEndPassesTheTurnOn) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  auto first = d.Begin(Context());
  ASSERT_TRUE(first) << first.error();
  auto [ctx, cancel] = WithCancel(Context());
  Status waited = Ok(), behind = Ok();
  std::thread second([&, ctx = ctx] { waited = WithTx(ctx, d, [&](Tx& tx) { return Insert(tx, "cancelled"); }); });
  ASSERT_TRUE(testsupport::Eventually([&] { return d.WritersWaiting() == 1; }));
  // One in line behind it is served all the same once it has gone.
  std::thread third([&] { behind = WithTx(Context(), d, [&](Tx& tx) { return Insert(tx, "behind"); }); });
  ASSERT_TRUE(testsupport::Eventually([&] { return d.WritersWaiting() == 2; }));
  cancel();
  second.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled)) << waited.error();
  EXPECT_EQ(d.WritersWaiting(), 1) << "the cancelled writer left the line";
  ASSERT_TRUE(first->Rollback());
  third.join();
  EXPECT_TRUE(behind) << behind.error();

  struct End {
    const char* name;
    std::function<void(Tx&)> end;
  } ends[] = {
      {"commit", [](Tx& tx) { EXPECT_TRUE(tx.Commit()); }},
      {"rollback", [](Tx& tx) { EXPECT_TRUE(tx.Rollback()); }},
      {"SQLite's own end", [](Tx& tx) {
         EXPECT_TRUE(tx.Exec(Context(), "ROLLBACK"));
         EXPECT_TRUE(Is(tx.Exec(Context(), "SELECT 1").error(), ErrTxDone));
       }},
      {"dropped", [](Tx& tx) { Tx gone = std::move(tx); }},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    auto tx = d.Begin(Context());
    ASSERT_TRUE(tx) << tx.error();
    e.end(*tx);
    auto next = d.Begin(Context());
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(next->Commit());
  }
  // And the writes that take their turn without a Tx, however they end.
  struct Other {
    const char* name;
    std::function<void(DB&)> write;
  } others[] = {
      {"a write that is refused", [](DB& db) { EXPECT_FALSE(Insert(db, "behind")) << "the key is taken"; }},
      {"a write returning rows dropped after its first",
       [](DB& db) {
         auto rows = db.Query(Context(), "INSERT INTO settings (key, value) VALUES ('r1', 'v'), ('r2', 'v') RETURNING key");
         ASSERT_TRUE(rows) << rows.error();
         EXPECT_TRUE(rows->Next());
       }},
      {"a set-aside connection dropped in its transaction",
       [](DB& db) {
         auto c = db.Acquire(Context());
         ASSERT_TRUE(c) << c.error();
         EXPECT_TRUE(c->Exec(Context(), "BEGIN IMMEDIATE"));
         EXPECT_TRUE(Insert(*c, "dropped"));
       }},
      {"a deferred transaction rolled back after its write",
       [](DB& db) {
         auto c = db.Acquire(Context());
         ASSERT_TRUE(c) << c.error();
         EXPECT_TRUE(c->Exec(Context(), "BEGIN"));
         EXPECT_TRUE(Insert(*c, "rolled.back"));
         EXPECT_TRUE(c->Exec(Context(), "ROLLBACK"));
       }},
      {"a store's scope left uncommitted",
       [](DB& db) {
         auto scope = TxScope::Begin(Context(), db);
         ASSERT_TRUE(scope) << scope.error();
         EXPECT_TRUE(Insert(*scope, "uncommitted"));
       }},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    o.write(d);
    EXPECT_EQ(d.WritersWaiting(), 0);
    auto next = d.Begin(Context());
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(next->Commit());
  }
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key IN ('cancelled', 'dropped', 'rolled.back', 'uncommitted')"), 0);
}

// The writers of every path a write can take, each asking once the one
// before it waits in line, behind a transaction that holds the turn: each
// waits for its turn, not in SQLite's busy wait (every connection's busy
// timeout is 1 ms here, so a write that met SQLite's lock instead would
// fail at once), and each is served in the order it asked, the holder's
// next transaction, asked for last, last of all. The rows' order is the
// order their writes took the lock.
TEST(WriteTurns, EveryWriteWaitsForItsTurnAndTurnsGoInTheOrderAsked) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  ASSERT_TRUE(d.Exec(Context(), "CREATE TABLE turns (n INTEGER PRIMARY KEY, who TEXT NOT NULL)"));
  ASSERT_TRUE(d.OpenAhead(12));
  ASSERT_TRUE(dbtest::SetBusyTimeoutOfIdleConnections(d, 1));
  auto write = [](Querier& q, std::string_view who) -> Status {
    auto r = q.Exec(Context(), "INSERT INTO turns (who) VALUES (?)", who);
    return r ? Ok() : Fail(r.error());
  };
  struct Path {
    const char* who;
    std::function<Status(DB&)> write;
  } paths[] = {
      {"a transaction", [&](DB& db) { return WithTx(Context(), db, [&](Tx& tx) { return write(tx, "a transaction"); }); }},
      {"a write on the pool", [&](DB& db) { return write(db, "a write on the pool"); }},
      {"a transaction whose commit is not synced",
       [&](DB& db) -> Status {
         auto tx = db.BeginUnsynced(Context());
         if (!tx) return Fail(tx.error());
         if (auto st = write(*tx, "a transaction whose commit is not synced"); !st) return st;
         return tx->Commit();
       }},
      {"a write returning rows",
       [&](DB& db) -> Status {
         auto rows = db.Query(Context(), "INSERT INTO turns (who) VALUES ('a write returning rows') RETURNING n");
         if (!rows) return Fail(rows.error());
         while (rows->Next()) {
         }
         return rows->Err();
       }},
      {"a store's own scope", [&](DB& db) { return InTx(Context(), db, [&](Querier& q) { return write(q, "a store's own scope"); }); }},
      {"a write on a set-aside connection",
       [&](DB& db) -> Status {
         auto c = db.Acquire(Context());
         if (!c) return Fail(c.error());
         return write(*c, "a write on a set-aside connection");
       }},
      {"a scope on a set-aside connection",
       [&](DB& db) -> Status {
         auto c = db.Acquire(Context());
         if (!c) return Fail(c.error());
         return InTx(Context(), *c, [&](Querier& q) { return write(q, "a scope on a set-aside connection"); });
       }},
      {"a deferred transaction that writes",
       [&](DB& db) -> Status {
         auto c = db.Acquire(Context());
         if (!c) return Fail(c.error());
         if (auto r = c->Exec(Context(), "BEGIN"); !r) return Fail(r.error());
         if (auto st = write(*c, "a deferred transaction that writes"); !st) return st;
         auto r = c->Exec(Context(), "COMMIT");
         return r ? Ok() : Fail(r.error());
       }},
  };
  auto holder = d.Begin(Context());
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(write(*holder, "the holder"));
  std::vector<std::thread> writers;
  std::vector<Status> got(std::size(paths), Ok());
  for (size_t i = 0; i < std::size(paths); ++i) {
    writers.emplace_back([&, i] { got[i] = paths[i].write(d); });
    ASSERT_TRUE(testsupport::Eventually([&] { return d.WritersWaiting() == static_cast<int>(i) + 1; }))
        << paths[i].who << " never waited in line";
  }
  // The holder, at once again: it asked last, so it goes last.
  ASSERT_TRUE(holder->Commit());
  auto again = WithTx(Context(), d, [&](Tx& tx) { return write(tx, "the holder again"); });
  for (auto& w : writers) w.join();
  ASSERT_TRUE(again) << again.error();
  std::vector<std::string> want = {"the holder"};
  for (size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_TRUE(got[i]) << paths[i].who << ": " << got[i].error();
    want.push_back(paths[i].who);
  }
  want.push_back("the holder again");
  std::vector<std::string> order;
  auto rows = d.Query(Context(), "SELECT who FROM turns ORDER BY n");
  ASSERT_TRUE(rows);
  while (rows->Next()) ASSERT_TRUE(rows->Scan(order.emplace_back()));
  EXPECT_EQ(order, want);
  EXPECT_EQ(d.WritersWaiting(), 0);
}

// What takes no turn: reads, on the pool and in a transaction begun
// deferred, and a copy of the database into another file, go on while a
// writer holds the turn; so does a read-only handle's transaction.
TEST(WriteTurns, ReadsAndCopiesTakeNoTurn) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  auto holder = d.Begin(Context());
  ASSERT_TRUE(holder) << holder.error();
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'settings'"), 1);
  {
    auto read = TxScope::BeginRead(Context(), d);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(Count(*read, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'settings'"), 1);
    ASSERT_TRUE(read->Commit());
  }
  dbtest::TempDir dir;
  EXPECT_TRUE(d.Exec(Context(), "VACUUM INTO ?", dir.Join("copy.db")));
  auto ro = OpenReadOnly(fx->path());
  ASSERT_TRUE(ro) << ro.error();
  auto ro_tx = (*ro)->Begin(Context());
  ASSERT_TRUE(ro_tx) << ro_tx.error();
  ASSERT_TRUE(ro_tx->Rollback());
  EXPECT_EQ(d.WritersWaiting(), 0);
  ASSERT_TRUE(holder->Rollback());
}

// A snapshot begun under the write lock sees every write committed before
// it and none after, while writers go on beside it.
TEST(TxScope, ASnapshotSeesWhatCameBeforeItAndNothingAfter) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  ASSERT_TRUE(Insert(d, "before"));
  std::chrono::nanoseconds held{};
  auto snap = TxScope::BeginSnapshot(Context(), d, &held);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_GT(held.count(), 0);
  ASSERT_TRUE(Insert(d, "after")) << "writers go on beside the snapshot";
  ASSERT_TRUE(WithTx(Context(), d, [](Tx& tx) { return Insert(tx, "after.tx"); }));
  EXPECT_EQ(Count(*snap, "SELECT COUNT(*) FROM settings WHERE key IN ('before', 'after', 'after.tx')"), 1);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings WHERE key IN ('before', 'after', 'after.tx')"), 3);

  // The lock it takes for its first read waits for a writer half-way, and
  // the wait ends with its context.
  auto writer = d.Begin(Context());
  ASSERT_TRUE(writer);
  auto [ctx, cancel] = WithCancel(Context());
  std::optional<Result<TxScope>> waiting;
  std::thread t([&, ctx = ctx] { waiting.emplace(TxScope::BeginSnapshot(ctx, d)); });
  ASSERT_TRUE(testsupport::Eventually([&] { return d.WritersWaiting() == 1; }));
  cancel();
  t.join();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(*waiting);
  EXPECT_TRUE(Is(waiting->error(), ErrCanceled)) << waiting->error();
  ASSERT_TRUE(Insert(*writer, "half.way"));
  auto next = std::async(std::launch::async, [&] { return TxScope::BeginSnapshot(Context(), d); });
  ASSERT_TRUE(testsupport::Eventually([&] { return d.WritersWaiting() == 1; }));
  ASSERT_TRUE(writer->Commit());
  auto after_writer = next.get();
  ASSERT_TRUE(after_writer) << after_writer.error();
  EXPECT_EQ(Count(*after_writer, "SELECT COUNT(*) FROM settings WHERE key = 'half.way'"), 1)
      << "the writer the snapshot waited for is in it";

  auto one = Open(":memory:");
  ASSERT_TRUE(one);
  auto refused = TxScope::BeginSnapshot(Context(), **one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "single-connection pool");
}

TEST(Tx, EndedTransactionRefusesWork) {
  auto fx = dbtest::FreshDB::MustMake();
  auto tx = fx->db().Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(Is(tx->Commit().error(), ErrTxDone));
  EXPECT_TRUE(Is(tx->Rollback().error(), ErrTxDone));
  EXPECT_TRUE(Is(tx->Exec(Context(), "SELECT 1").error(), ErrTxDone));
}

TEST(DB, ClosedHandleRefusesWork) {
  auto fx = dbtest::FreshDB::MustMake();
  fx->db().Close();
  EXPECT_TRUE(Is(fx->db().Exec(Context(), "SELECT 1").error(), ErrConnDone));
  EXPECT_TRUE(Is(fx->db().Begin(Context()).error(), ErrConnDone));
}

// A file replaced under a running pool (a copy renamed over it) gets no new
// connection: SQLite would take the copy's shared-memory index for a fresh
// one and cut it to three bytes under the mapping of the live connections,
// and their next read of it is a bus error. Connections already open go on
// until the data-folder watchdog stops the server.
TEST(DB, NoNewConnectionOntoAReplacedFile) {
  auto fx = dbtest::FreshDB::MustMake();
  ASSERT_TRUE(fx->db().Exec(Context(), "CREATE TABLE t (x INTEGER)"));
  auto held = fx->db().Acquire(Context());
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(Count(*held, "SELECT COUNT(*) FROM t"), 0);
  const std::string shm = fx->path() + "-shm";
  auto shm_size = fs::file_size(shm);
  ASSERT_GT(shm_size, 3u);

  fs::copy_file(fx->path(), fx->dir() + "/copy.db");
  fs::rename(fx->dir() + "/copy.db", fx->path());

  // Every idle connection is taken, so the next one would be opened afresh.
  std::vector<Conn> busy;
  Result<Conn> next = fx->db().Acquire(Context());
  for (int i = 0; next && i < 64; ++i) {
    busy.push_back(std::move(*next));
    next = fx->db().Acquire(Context());
  }
  ASSERT_FALSE(next) << "a connection was opened onto the copy";
  EXPECT_NE(next.error().message().find("was deleted or replaced since the server opened it"), std::string::npos)
      << next.error();
  EXPECT_EQ(fs::file_size(shm), shm_size) << "the live index was cut";
  EXPECT_EQ(Count(*held, "SELECT COUNT(*) FROM t"), 0) << "the open connection still reads";

}

TEST(Statements, BindAndScan) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)"));
  std::optional<std::string> none;
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", 42, 2.5, std::string_view("it's; -- not SQL"),
                     Blob{std::string_view("\0\1", 2)}, none));
  int64_t i = 0;
  double r = 0;
  std::string s;
  std::vector<uint8_t> b;
  std::optional<std::string> n = "set";
  ASSERT_TRUE(d.QueryRow(ctx, "SELECT i, r, s, b, n FROM t").Scan(i, r, s, b, n));
  EXPECT_EQ(i, 42);
  EXPECT_EQ(r, 2.5);
  EXPECT_EQ(s, "it's; -- not SQL");
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 1}));
  EXPECT_FALSE(n.has_value());

  // A list built at run time fills as many parameters as it holds.
  std::vector<Value> in = {Value(41), Value(42), Value(43)};
  EXPECT_EQ(d.QueryRow(ctx, "SELECT COUNT(*) FROM t WHERE i IN (?, ?, ?) AND s <> ?", in, "x").Get<int64_t>().value_or(-1),
            1);
}

TEST(Statements, MisuseIsRefusedWithAClearError) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  struct Case {
    const char* name;
    Status st;
    const char* want;
  } cases[] = {
      {"second statement", [&]() -> Status {
         auto r = d.Exec(ctx, "SELECT 1; DELETE FROM settings");
         return r ? Ok() : Fail(r.error());
       }(), "more than one statement"},
      {"argument count", [&]() -> Status {
         auto r = d.Exec(ctx, "SELECT ?", 1, 2);
         return r ? Ok() : Fail(r.error());
       }(), "expected 1 arguments, got 2"},
      {"NULL into a text", [&]() -> Status {
         std::string s;
         return d.QueryRow(ctx, "SELECT NULL").Scan(s);
       }(), "converting NULL to string"},
      {"text into a number", [&]() -> Status {
         int64_t v;
         return d.QueryRow(ctx, "SELECT '12abc'").Scan(v);
       }(), "converting \"12abc\" to int64"},
      {"column count", [&]() -> Status {
         int64_t a;
         return d.QueryRow(ctx, "SELECT 1, 2").Scan(a);
       }(), "expected 2 destination arguments"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.st) << c.name;
    EXPECT_NE(c.st.error().message().find(c.want), std::string::npos) << c.name << ": " << c.st.error();
  }
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM settings"), 2) << "the smuggled DELETE never ran";

  std::string v;
  auto none = d.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", "missing").Scan(v);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));

  auto dup = d.Exec(ctx, "INSERT INTO settings (key, value) VALUES ('store.currency', 'EUR')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraint(dup.error())) << dup.error();
  EXPECT_EQ(AsSQLite(dup.error())->extended_code, 1555 /* SQLITE_CONSTRAINT_PRIMARYKEY */);
}

TEST(Statements, CancelledContextInterruptsALongQuery) {
  auto fx = dbtest::FreshDB::MustMake();
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  auto r = fx->db()
               .QueryRow(ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c")
               .Get<int64_t>();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error();
  EXPECT_EQ(Count(fx->db(), "SELECT 1"), 1) << "the connection stays usable";
}

}  // namespace
}  // namespace cv::db
