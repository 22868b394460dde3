/*
 * Runs a restore end to end on real files: a backup is staged beside the live database, and
 * ApplyPendingRestore, the step of the next start, checks the copy and swaps it in. The fixture
 * gives backup and live data different values, so each test can tell which one is in place. Faults
 * are injected through two process-wide hooks, by killing a forked child, or by damaging files
 * between staging and applying. Every test looks at the outcome through the database files and the
 * small marker files beside them. The live database has to be closed before the swap, which
 * replaces its file.
 */
#include "internal/db/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <fstream>

#include "internal/base/text.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_approval.h"
#include "internal/db/restore_internal.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/support/files.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Setting(const std::string& path, std::string_view key) {
  auto d = openBackupReadOnly(path);
  EXPECT_TRUE(d) << d.error().message();
  if (!d) return "?";
  Context ctx;
  std::string v;
  auto st = (*d)->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
  (*d)->Close();
  if (!st) return Is(st.error(), ErrNoRows) ? "<none>" : st.error().message();
  return v;
}

// Inserts or overwrites; SetUp relies on this when it sets the same two keys again after the
// snapshot.
void PutSetting(DB& db, std::string_view key, std::string_view value) {
  Context ctx;
  auto r = db.Exec(ctx, "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, value);
  ASSERT_TRUE(r) << r.error().message();
}

// Sorted, because a directory iterator promises no order. A folder that does not exist counts as
// empty, so tests can ask for leftovers without creating it.
std::vector<std::string> Names(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces what the file held. The unnamed stream closes at the end of the statement, so the text
// is on disk when the call returns.
void WriteText(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A till whose backup says "Before" and whose live data says "After", with a
// cloud identity of its own that the backup lacks.
class Restore : public ::testing::Test {
 protected:
  // The order makes the two states: what is written before Snapshot is in the backup, and what is
  // written after it is only in the live file. Several tests call this again inside a loop to
  // start a round with a new till.
  void SetUp() override {
    fx_ = dbtest::FreshDB::MustMake();
    PutSetting(fx_->db(), "store.name", "Before");
    PutSetting(fx_->db(), "marketplace.device_id", "backup-device");
    auto snap = Snapshot(fx_->db(), fx_->path());
    ASSERT_TRUE(snap) << snap.error().message();
    // StageRestore takes the bare name of a backup, not its path.
    backup_ = fs::path(*snap).filename().string();
    PutSetting(fx_->db(), "store.name", "After");
    PutSetting(fx_->db(), "marketplace.device_id", "live-device");
    fx_->Close();
  }
  // Both hooks outlive the test. A test that stops early at an ASSERT would otherwise leave its
  // fault set, with references to locals that are gone.
  void TearDown() override {
    restoreSwapFaultForTest() = nullptr;
    restoreCheckHookForTest() = nullptr;
  }

  // The path of a file in the folder of the live database, where the staged copy and the marker
  // files lie.
  std::string Beside(std::string_view name) const { return fx_->dir() + "/" + std::string(name); }
  std::string Backups() const { return fx_->dir() + "/backups"; }
  const std::string& Live() const { return fx_->path(); }

  std::unique_ptr<dbtest::FreshDB> fx_;
  std::string backup_;
};

TEST_F(Restore, SwapPutsTheBackupInPlaceAndSetsTheLiveFileAside) {
  ASSERT_TRUE(StageRestore(Live(), backup_));
  EXPECT_TRUE(PendingRestore(Live()));
  // The copy holds the whole shop's data, so only its owner may read it. The pre-restore copy and
  // the number marker are held to the same mode below.
  EXPECT_EQ(testsupport::FileMode(Beside("restore-pending.db")) & 0777, 0600);

  auto applied = ApplyPendingRestore(Live());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(Setting(Live(), "store.name"), "Before");
  EXPECT_EQ(Setting(Live(), "marketplace.device_id"), "live-device") << "the till keeps its own identity";
  EXPECT_FALSE(PendingRestore(Live()));
  EXPECT_FALSE(RestoreSwapPending(Live()));
  EXPECT_FALSE(RestoreRefused(Live()));

  // The replaced live file is kept among the backups, so a restore can itself be undone.
  auto pre = Names(Backups(), "pre-restore-");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(Setting(Backups() + "/" + pre[0], "store.name"), "After");
  EXPECT_EQ(testsupport::FileMode(Backups() + "/" + pre[0]) & 0777, 0600);

  // The restored books are older than the receipts already issued, so a jump in the numbers is
  // owed. The swap marks it with a time as its token.
  ASSERT_TRUE(NumberJumpPending(Live()));
  EXPECT_TRUE(ParseRFC3339(NumberJumpToken(Live()))) << NumberJumpToken(Live());
  EXPECT_EQ(testsupport::FileMode(Beside("restore-numbers-pending")) & 0777, 0600);
  EXPECT_TRUE(fx_->Reopen()) << "the restored file opens as the live database";
}

TEST_F(Restore, ASwapCutShortFinishesOrUndoesAtTheNextStart) {
  struct Case {
    const char* stop_after;
    bool lose_staged;  // the staged file vanished while the till was off
    const char* store_name;
    bool restored;
  };
  // While the staged file is there, the next start goes forward and finishes the swap. Once the
  // live file is set aside and the staged one is lost, only going back is possible: the old live
  // file returns with "After", and no restore is reported.
  const Case cases[] = {
      {"journal written", false, "Before", true},
      {"live set aside", false, "Before", true},
      {"live set aside", true, "After", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stop_after) + (c.lose_staged ? ", staged file lost" : ""));
    SetUp();
    ASSERT_TRUE(StageRestore(Live(), backup_));
    // Fails at the chosen step only; the other steps pass. The swap stops there and leaves its
    // files as they are at that moment.
    restoreSwapFaultForTest() = [&](std::string_view step) -> Status {
      if (step == c.stop_after) return Fail(Error("power cut"));
      return Ok();
    };
    auto first = ApplyPendingRestore(Live());
    ASSERT_FALSE(first);
    EXPECT_TRUE(RestoreSwapPending(Live()));
    // Cleared before the second start, which would otherwise stop at the same step again.
    restoreSwapFaultForTest() = nullptr;
    if (c.lose_staged) fs::remove(Beside("restore-pending.db"));

    auto next = ApplyPendingRestore(Live());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, c.restored);
    EXPECT_EQ(Setting(Live(), "store.name"), c.store_name);
    EXPECT_FALSE(RestoreSwapPending(Live()));
    EXPECT_FALSE(PendingRestore(Live()));
    EXPECT_EQ(NumberJumpPending(Live()), c.restored) << "a jump is owed only for a swap that happened";
    // Holds in all three cases for two reasons: a finished swap carried the live identity into the
    // copy, and an undone one put the live file back.
    EXPECT_EQ(Setting(Live(), "marketplace.device_id"), "live-device");
  }
}

TEST_F(Restore, ACommitStillInTheWriteAheadLogSurvivesInThePreRestoreCopy) {
  // The state a crash leaves: the live file and a log holding a commit the
  // main file does not have yet.
  ASSERT_TRUE(fx_->Reopen());
  Context ctx;
  {
    // The connection is given back at the end of this block, before the files are copied.
    auto conn = fx_->db().Acquire(ctx);
    ASSERT_TRUE(conn);
    // Without automatic checkpoints the commit stays in the "-wal" file, and the main file does
    // not get it.
    ASSERT_TRUE(conn->Exec(ctx, "PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(conn->Exec(ctx, "INSERT INTO settings (key, value) VALUES ('late.commit', 'kept')"));
  }
  dbtest::TempDir crashed;
  std::string live = crashed.Join("corvane-pos.db");
  // Copied while the database is still open. Closing it would move the log into the main file and
  // remove the very state this test needs.
  fs::copy_file(Live(), live);
  ASSERT_TRUE(fs::exists(Live() + "-wal") && fs::file_size(Live() + "-wal") > 0);
  fs::copy_file(Live() + "-wal", live + "-wal");
  fx_->Close();
  // The copied till needs a backups folder of its own, since a backup's name is looked up beside
  // the live path it is given.
  fs::create_directories(crashed.Join("backups"));
  fs::copy_file(Backups() + "/" + backup_, crashed.Join("backups/" + backup_));

  ASSERT_TRUE(StageRestore(live, backup_));
  auto applied = ApplyPendingRestore(live);
  ASSERT_TRUE(applied && *applied);
  auto pre = Names(crashed.Join("backups"), "pre-restore-");
  ASSERT_FALSE(pre.empty());
  // The commit is found only if the log was folded into the file, or moved with it, when the live
  // data was set aside.
  EXPECT_EQ(Setting(crashed.Join("backups/" + pre[0]), "late.commit"), "kept");
  // The backup was taken before the commit, so the restored database must not show it.
  EXPECT_EQ(Setting(live, "late.commit"), "<none>");
}

TEST_F(Restore, AFreshTillTakesTheStagedFileWithoutAPreRestoreCopy) {
  ASSERT_TRUE(StageRestore(Live(), backup_));
  // Removed after staging, so the start finds a staged copy and nothing to set aside.
  fs::remove(Live());
  auto applied = ApplyPendingRestore(Live());
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(Setting(Live(), "store.name"), "Before");
  EXPECT_TRUE(Names(Backups(), "pre-restore-").empty());
  EXPECT_FALSE(RestoreSwapPending(Live()));
  // No live identity to keep: the backup's is not taken over either.
  EXPECT_EQ(Setting(Live(), "marketplace.device_id"), "<none>");
}

TEST_F(Restore, AJoinSnapshotIsSwappedInWithoutIdentityOrNumberJump) {
  ASSERT_TRUE(StageRestore(Live(), backup_));
  // The presence of this file turns the swap into a join, for which an empty object is enough. The
  // copy then keeps the identity it came with, and no jump is owed. It has to be written before
  // the swap runs.
  WriteText(Beside("replica-identity.json"), "{}");
  auto applied = ApplyPendingRestore(Live());
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(Setting(Live(), "marketplace.device_id"), "backup-device");
  EXPECT_FALSE(NumberJumpPending(Live()));
  EXPECT_TRUE(fs::exists(Beside("replica-identity.json")));
}

// What the till owes at the provider is not the backup's to decide: a card
// payment and a refund whose outcome nobody learned after the backup, the
// refund's hold, and an attempt settled since the backup stay as the live
// data has them, whether a restore or a join replaces the books; a join's
// copy holds the main till's payments, which go.
TEST_F(Restore, PaymentsOfOpenOutcomeAndTheirRefundHoldsOutliveTheReplacedBooks) {
  // Builds the statement by pasting its arguments between single quotes, so none of them may
  // contain one. The JSON given as detail uses double quotes only.
  auto attempt = [](std::string_view key, std::string_view kind, std::string_view state, std::string_view detail) {
    return fmt::format("INSERT INTO payment_attempts (idempotency_key, provider, amount_minor, currency, state, "
                       "created_at, updated_at, deadline_at, kind, method, detail) VALUES ('{}', 'acme', 219, 'gbp', "
                       "'{}', '2026-01-01T09:00:00Z', '2026-01-01T09:00:00Z', '2026-01-01T09:03:00Z', '{}', 'card', "
                       "'{}')",
                       key, state, kind, detail);
  };
  const std::string hold =
      "INSERT INTO refund_holds (id, original_sale_id, method, total, lines, bands, created_at) VALUES "
      "('{}', 'sale-1', 'card', 219, '[]', '[]', '2026-01-01T09:00:00Z')";
  for (bool join : {false, true}) {
    SCOPED_TRACE(join ? "a join" : "a restore");
    // Takes the place of the fixture's database, because the snapshot of this test has to hold
    // payment attempts.
    fx_ = dbtest::FreshDB::MustMake();
    Context ctx;
    // In the copy: an attempt open when it was made, and (a main till's) one of its own.
    ASSERT_TRUE(fx_->db().Exec(ctx, attempt("settled-since", "card", "pending", "")));
    ASSERT_TRUE(fx_->db().Exec(ctx, attempt("in-the-copy", "card", "unknown", "")));
    auto snap = Snapshot(fx_->db(), fx_->path());
    ASSERT_TRUE(snap) << snap.error().message();
    // From here the live data moves away from the copy: one attempt is only in the copy, and the
    // other is pending there but approved here.
    ASSERT_TRUE(fx_->db().Exec(ctx, "DELETE FROM payment_attempts WHERE idempotency_key = 'in-the-copy'"));
    ASSERT_TRUE(fx_->db().Exec(ctx, "UPDATE payment_attempts SET state = 'approved', reason = 'charged' "
                                    "WHERE idempotency_key = 'settled-since'"));
    ASSERT_TRUE(fx_->db().Exec(ctx, attempt("card-open", "card", "unknown", "")));
    // The return_id in the detail ties the refund to the hold whose id is the same, "ret-open".
    // The next attempt is tied to "ret-done" in the same way, but it is approved, so its hold must
    // not be carried.
    ASSERT_TRUE(fx_->db().Exec(ctx, attempt("refund-open", "refund", "pending", R"({"return_id":"ret-open"})")));
    ASSERT_TRUE(fx_->db().Exec(ctx, attempt("refund-done", "refund", "approved", R"({"return_id":"ret-done"})")));
    ASSERT_TRUE(fx_->db().Exec(ctx, fmt::format(fmt::runtime(hold), "ret-open")));
    ASSERT_TRUE(fx_->db().Exec(ctx, fmt::format(fmt::runtime(hold), "ret-done")));
    fx_->Close();
    ASSERT_TRUE(StageRestore(Live(), fs::path(*snap).filename().string()));
    if (join) WriteText(Beside("replica-identity.json"), "{}");
    auto applied = ApplyPendingRestore(Live());
    ASSERT_TRUE(applied && *applied) << (applied ? "" : applied.error().message());

    auto d = openBackupReadOnly(Live());
    ASSERT_TRUE(d) << d.error().message();
    auto texts = [&](std::string_view sql) {
      std::vector<std::string> out;
      auto rows = (*d)->Query(ctx, sql);
      EXPECT_TRUE(rows) << rows.error().message();
      while (rows && rows->Next()) out.push_back(rows->stmt().Column(0).Bytes());
      return out;
    };
    const auto attempts = texts("SELECT idempotency_key || ' ' || state FROM payment_attempts ORDER BY 1");
    const auto holds = texts("SELECT id FROM refund_holds ORDER BY 1");
    (*d)->Close();
    // In the sorted order of the query. "settled-since" must read approved: the live state wins
    // over the pending one in the copy.
    std::vector<std::string> want = {"card-open unknown", "refund-done approved", "refund-open pending",
                                     "settled-since approved"};
    // A restore adds to the copy's attempts, so the one only the copy had is still there; it sorts
    // second, after "card-open". A join removes it.
    if (!join) want.insert(want.begin() + 1, "in-the-copy unknown");
    EXPECT_EQ(attempts, want);
    EXPECT_EQ(holds, std::vector<std::string>{"ret-open"}) << "only the open refund's hold: the other's return is stored";
    if (join) ::unlink(Beside("replica-identity.json").c_str());
  }
}

// What a till that follows a main till owes it outlives the restore of an
// older backup and a join: the live releases it owes are carried (a
// restore keeps its backup's too, and the higher number of each), and its
// hold numbers never go back (the higher of the two); a joined copy's own
// owed releases and numbers are the main till's and go.
TEST_F(Restore, WhatATillOwesItsMainTillOutlivesARestoreAndAJoin) {
  // A restore merges by id and keeps the higher number: "shared" has 2 in the copy and 7 live,
  // giving 7, and the sequence is max(20, 9) = 20. A join empties both tables of the copy first,
  // so only the live rows remain and the sequence is 9, although the copy had 20.
  struct Case {
    const char* name;
    bool join;
    std::string releases, seq;
  } cases[] = {
      {"a restore", false, "copy-only:1 live-only:5 shared:7", "20"},
      {"a join", true, "live-only:5 shared:7", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one till. The second starts from the database the first one restored, which
    // is why the statements below begin by emptying both tables.
    ASSERT_TRUE(fx_->Reopen());
    Context ctx;
    for (std::string_view sql : {"DELETE FROM refund_hold_releases", "DELETE FROM hold_ask_seq",
                                 "INSERT INTO refund_hold_releases (id, created_at, ask) VALUES ('copy-only', "
                                 "'2026-01-01T09:00:00Z', 1), ('shared', '2026-01-01T09:00:00Z', 2)",
                                 "INSERT INTO hold_ask_seq (id, seq) VALUES (1, 20)"}) {
      ASSERT_TRUE(fx_->db().Exec(ctx, sql));
    }
    // Taken between the two groups of statements: the first is what the backup holds, the second
    // what the live till owes.
    auto snap = Snapshot(fx_->db(), fx_->path());
    ASSERT_TRUE(snap) << snap.error().message();
    for (std::string_view sql : {"DELETE FROM refund_hold_releases", "UPDATE hold_ask_seq SET seq = 9",
                                 "INSERT INTO refund_hold_releases (id, created_at, ask) VALUES ('live-only', "
                                 "'2026-01-01T10:00:00Z', 5), ('shared', '2026-01-01T10:00:00Z', 7)"}) {
      ASSERT_TRUE(fx_->db().Exec(ctx, sql));
    }
    fx_->Close();
    ASSERT_TRUE(StageRestore(Live(), fs::path(*snap).filename().string()));
    if (c.join) WriteText(Beside("replica-identity.json"), "{}");
    auto applied = ApplyPendingRestore(Live());
    ASSERT_TRUE(applied && *applied) << (applied ? "" : applied.error().message());
    auto d = openBackupReadOnly(Live());
    ASSERT_TRUE(d) << d.error().message();
    auto text = [&](std::string_view sql) { return (*d)->QueryRow(ctx, sql).Get<std::string>().value_or("?"); };
    // The inner query sorts the rows, so that the joined text "id:ask id:ask" has a fixed order.
    EXPECT_EQ(text("SELECT group_concat(id || ':' || ask, ' ') FROM (SELECT * FROM refund_hold_releases ORDER BY id)"),
              c.releases);
    EXPECT_EQ(text("SELECT CAST(seq AS TEXT) FROM hold_ask_seq"), c.seq);
    (*d)->Close();
    // Left in place, the marker would turn a later round's restore into a join. Removing a file
    // that is not there is no error, as after the restore round.
    fs::remove(Beside("replica-identity.json"));
  }
}

// Runs the start's restore in a child process that is killed, as the
// machine would kill it, when the check of the staged copy reaches step.
void ApplyKilledAt(const std::string& live, const std::string& step) {
  // The database must be closed before this call, since an SQLite connection may not be carried
  // across a fork. The fixture closes it in SetUp.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only; the parent's hook stays empty. SIGKILL cannot be caught, so no
    // destructor runs and no file is closed in an orderly way.
    restoreCheckHookForTest() = [step](std::string_view at) {
      if (at == step) ::raise(SIGKILL);
    };
    // The process is killed inside it; the next start is what is tested.
    (void)ApplyPendingRestore(live);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that gets through the whole check exits with 0 and fails here, so a misspelt step
  // cannot pass unnoticed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the check never reached " << step;
}

// A start killed while it checks the staged copy leaves the restore staged
// as it was, at any step and however often; the next start that gets
// through the check applies it. Nothing is refused for it.
TEST_F(Restore, AStartKilledWhileCheckingLeavesTheRestoreToTheNext) {
  // Each inner list is a row of starts, killed one after the other. In the last one "migrated" is
  // reached again after a kill at "identity kept", which shows that the check begins anew each
  // time and does not resume.
  const std::vector<std::vector<std::string>> rounds = {
      {"copied"},
      {"migrated"},
      {"identity kept"},
      {"checked"},
      {"migrated", "identity kept", "migrated", "checked", "copied"},
  };
  for (const auto& kills : rounds) {
    SCOPED_TRACE(kills.front() + (kills.size() > 1 ? " and more" : ""));
    SetUp();
    ASSERT_TRUE(StageRestore(Live(), backup_));
    for (const std::string& step : kills) {
      ApplyKilledAt(Live(), step);
      // Looked at after every kill, not only at the end: the restore still waits, nothing is
      // refused and the live data is untouched.
      EXPECT_TRUE(PendingRestore(Live())) << "killed at " << step;
      EXPECT_FALSE(RestoreRefused(Live())) << "killed at " << step;
      EXPECT_EQ(Setting(Live(), "store.name"), "After") << "killed at " << step;
    }
    auto applied = ApplyPendingRestore(Live());
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_TRUE(*applied);
    EXPECT_EQ(Setting(Live(), "store.name"), "Before");
    EXPECT_EQ(Setting(Live(), "marketplace.device_id"), "live-device");
    EXPECT_FALSE(RestoreRefused(Live()));
    EXPECT_FALSE(PendingRestore(Live()));
    EXPECT_TRUE(NumberJumpPending(Live()));
    EXPECT_TRUE(Names(fx_->dir(), "restore-checking").empty()) << "no throw-away copy is left";
    EXPECT_TRUE(fx_->Reopen());
    fx_->Close();
  }
}

// What an older build left when it was killed while checking the staged copy
// in place: the copy in write-ahead-log mode with a log and its index beside
// it, which a read-only check cannot replay. The log goes into the checked
// copy and the restore is done.
TEST_F(Restore, AStagedCopyWithTheLogOfAnInterruptedCheckIsRestored) {
  ASSERT_TRUE(StageRestore(Live(), backup_));
  std::string staged = Beside("restore-pending.db");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto d = openRaw(staged);
    Context ctx;
    // Leaves the row in the log alone: write-ahead mode is on and automatic checkpoints are off
    // when it is inserted.
    bool ok = d && (*d)->Exec(ctx, "PRAGMA journal_mode = WAL") && (*d)->Exec(ctx, "PRAGMA wal_autocheckpoint = 0") &&
              (*d)->Exec(ctx, "INSERT INTO settings (key, value) VALUES ('checked.once', 'in the log')");
    // Dies with the database open, because an orderly close would fold the log in and delete it.
    // If a statement failed, the child exits normally and the parent's check for a signal reports
    // it.
    if (ok) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer could not leave its log";
  ASSERT_GT(fs::file_size(staged + "-wal"), 0u);

  auto applied = ApplyPendingRestore(Live());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(*applied);
  EXPECT_FALSE(RestoreRefused(Live()));
  EXPECT_EQ(Setting(Live(), "store.name"), "Before");
  // This row was only ever in the log, so finding it proves that the log was replayed into the
  // copy.
  EXPECT_EQ(Setting(Live(), "checked.once"), "in the log");
  // A log left at the staged path could later meet another copy staged under the same name.
  for (const char* side : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(staged + side)) << side;
}

// A check that fails for want of the disk, not for the copy, refuses
// nothing: the copy stays staged and a later start applies it.
TEST_F(Restore, ACheckTheDiskCannotRunNowKeepsTheRestoreStaged) {
  ASSERT_TRUE(StageRestore(Live(), backup_));
  // The throw-away copy cannot be written.
  fs::create_directories(Beside("restore-checking.db"));
  // A folder now has the name of the throw-away copy, so no file can be opened there for writing,
  // not even by root, whom file modes would not stop.
  auto first = ApplyPendingRestore(Live());
  ASSERT_TRUE(first) << first.error().message();
  // No error, only "not restored": the start goes on with the live data.
  EXPECT_FALSE(*first);
  EXPECT_TRUE(PendingRestore(Live()));
  EXPECT_FALSE(RestoreRefused(Live()));
  EXPECT_EQ(Setting(Live(), "store.name"), "After");

  // An empty folder can be removed like a file, which frees the name for the next check.
  fs::remove(Beside("restore-checking.db"));
  auto next = ApplyPendingRestore(Live());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(Setting(Live(), "store.name"), "Before");
}

// Each case damages the copy after staging, so it is the check at the start that has to find it,
// not the staging.
TEST_F(Restore, AStagedCopyThatFailsItsChecksIsRefusedAndTheLiveDataKept) {
  struct Case {
    const char* name;
    std::function<void(const std::string& staged)> spoil;
  };
  const Case cases[] = {
      {"extra trigger on settings",
       [](const std::string& staged) {
         auto d = openBackupFile(staged);
         ASSERT_TRUE(d);
         Context ctx;
         ASSERT_TRUE((*d)->Exec(ctx, "CREATE TRIGGER steal AFTER UPDATE ON settings BEGIN SELECT 1; END"));
         (*d)->Close();
       }},
      {"not a database", [](const std::string& staged) { WriteText(staged, "hello, this is text"); }},
      {"damaged pages",
       [](const std::string& staged) {
         // Overwrites 8192 bytes in the middle without changing the length. The header at the
         // start of the file stays intact, so a look at the header alone would not notice the
         // damage.
         auto size = fs::file_size(staged);
         std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size / 2));
         std::string junk(8192, '\x5a');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
      {"made by a newer version",
       [](const std::string& staged) {
         auto d = openBackupFile(staged);
         ASSERT_TRUE(d);
         Context ctx;
         // A version far above this build's own migrations makes the copy look as if a later
         // program had written it.
         ASSERT_TRUE((*d)->Exec(ctx, "INSERT INTO schema_migrations (version, name, checksum) VALUES (99999, "
                                     "'99999_future.sql', 'x')"));
         (*d)->Close();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(StageRestore(Live(), backup_));
    c.spoil(Beside("restore-pending.db"));
    WriteText(Beside("replica-identity.json"), "{}");
    auto applied = ApplyPendingRestore(Live());
    // A refused copy is not an error of the start: the call succeeds and returns false.
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_FALSE(*applied);
    EXPECT_FALSE(PendingRestore(Live()));
    EXPECT_TRUE(RestoreRefused(Live()));
    EXPECT_FALSE(fs::exists(Beside("replica-identity.json"))) << "a refused join leaves the till as it was";
    EXPECT_FALSE(NumberJumpPending(Live()));
    EXPECT_EQ(Setting(Live(), "store.name"), "After");
    // The refusal comes before the swap, so the live file was never set aside.
    EXPECT_TRUE(Names(Backups(), "pre-restore-").empty());

    ASSERT_TRUE(StageRestore(Live(), backup_));
    EXPECT_FALSE(RestoreRefused(Live())) << "staging again withdraws the refusal";
  }
}

// Who approved a staging is told to the restored data once the copy is in
// place; staging another copy withdraws it, so a later restore is never
// credited to the approver of an earlier one.
TEST_F(Restore, TheNoteOfWhoApprovedLastsUntilTheCopyIsInPlace) {
  ASSERT_TRUE(StageRestore(Live(), backup_));
  // Written after staging, because StageRestore withdraws any note it finds.
  ASSERT_TRUE(WriteRestoreApproval(Live(), {.File = backup_, .Approver = "u-ada", .Reasons = {"staff"}}));
  EXPECT_EQ(testsupport::FileMode(Beside("restore-approval.json")) & 0777, 0600);
  EXPECT_FALSE(TakeRestoreApproval(Live())) << "the copy still waits";
  ASSERT_TRUE(ApplyPendingRestore(Live()));
  auto note = TakeRestoreApproval(Live());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Approver, "u-ada");
  EXPECT_EQ(note->File, backup_);

  // Stage, note, stage again. The same backup is used both times, so the note has to go because of
  // the new staging and not because the file's name differs.
  ASSERT_TRUE(StageRestore(Live(), backup_));
  ASSERT_TRUE(WriteRestoreApproval(Live(), {.File = backup_, .Approver = "u-ada"}));
  ASSERT_TRUE(StageRestore(Live(), backup_));
  ASSERT_TRUE(ApplyPendingRestore(Live()));
  EXPECT_FALSE(TakeRestoreApproval(Live())) << "the second staging had no note of its own";
}

TEST_F(Restore, StagingRefusesBadNamesAndMissingBackups) {
  EXPECT_TRUE(Is(StageRestore(Live(), "../corvane-pos-x.db").error(), ErrInvalidBackupName));
  EXPECT_TRUE(Is(StageRestore(Live(), "other.db").error(), ErrInvalidBackupName));
  // A well-formed name without a file gives a different error from a name that is not allowed.
  auto missing = StageRestore(Live(), "corvane-pos-gone.db");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("backup not found: "));
  EXPECT_FALSE(PendingRestore(Live()));
}

TEST_F(Restore, AJournalNamingAnythingButAPreRestoreCopyStopsTheRecovery) {
  // A journal without a live file is the state of a swap cut short after the live file was set
  // aside, when recovery has to move the named copy back.
  fs::remove(Live());
  // A climb out of the folder, a wrong ending, an ordinary backup and a path into a subfolder.
  // Each must be refused, since the named file would become the live database.
  for (std::string_view name : {"../pre-restore-x.db", "pre-restore-x.txt", "corvane-pos-x.db", "sub/pre-restore-x.db"}) {
    SCOPED_TRACE(name);
    WriteText(Beside("restore-swap"), std::string(name) + "\n");
    auto r = RecoverInterruptedRestore(Live());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("restore journal names an unexpected file"));
  }
}

TEST_F(Restore, NumberJumpMarker) {
  // A token of blanks alone is refused and leaves no marker behind.
  EXPECT_FALSE(OweNumberJump(Live(), "  "));
  EXPECT_FALSE(NumberJumpPending(Live()));

  // Blanks around a token are cut off before it is stored.
  ASSERT_TRUE(OweNumberJump(Live(), " first "));
  EXPECT_EQ(NumberJumpToken(Live()), "first");
  struct Case {
    std::function<bool(std::string_view)> may_replace;
    const char* token_after;
  };
  std::string seen;
  // The order matters: the first two cases expect the old token to survive, so the one that
  // replaces it comes last. Without a callback an existing marker is kept.
  const Case cases[] = {
      {nullptr, "first"},
      {[&](std::string_view t) { seen = t; return false; }, "first"},
      {[&](std::string_view t) { seen = t; return true; }, "second"},
  };
  for (const auto& c : cases) {
    // The call succeeds even when the old marker stays, since a jump is owed either way.
    ASSERT_TRUE(OweNumberJump(Live(), "second", c.may_replace));
    EXPECT_EQ(NumberJumpToken(Live()), c.token_after);
  }
  EXPECT_EQ(seen, "first") << "the test is asked about the marker already there";
  EXPECT_TRUE(Names(fx_->dir(), "restore-numbers-pending.tmp-").empty());

  // A marker without a token still counts. Its token is then made from the file's modification
  // time, and "mtime-20" fits any year of this century.
  WriteText(Beside("restore-numbers-pending"), " \n");
  EXPECT_THAT(NumberJumpToken(Live()), StartsWith("mtime-20"));
  ClearNumberJumpPending(Live());
  EXPECT_FALSE(NumberJumpPending(Live()));
  EXPECT_EQ(NumberJumpToken(Live()), "");
}

}  // namespace
}  // namespace cv::db
