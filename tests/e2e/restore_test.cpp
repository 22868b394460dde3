// A restore with the real program: staged while the till runs, applied by the
// next start, and finished by a start that follows a swap cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::map<std::string, std::string> TillEnv(const std::string& data) {
  return {{"CV_DATA_DIR", data},
          {"CV_LOG_LEVEL", "debug"},
          {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}};
}

std::optional<int> BootOnce(const std::string& data, std::string& output) {
  Process p(PosBinary(), {.env = TillEnv(data), .cwd = data});
  if (!p.WaitForOutput("Auto-started 0 plugins (0 failed)", testsupport::kHangLimit)) {
    output = p.Output();
    return std::nullopt;
  }
  p.Signal(SIGTERM);
  auto status = p.Wait(testsupport::kHangLimit);
  output = p.Output();
  return status;
}

std::string Query(const std::string& db_path, std::string_view sql) {
  auto d = db::OpenReadOnly(db_path);
  EXPECT_TRUE(d) << d.error();
  if (!d) return "?";
  auto v = (*d)->QueryRow(Context(), sql).Get<std::string>();
  (*d)->Close();
  return v ? *v : "<none>";
}

void Exec(const std::string& db_path, std::string_view sql) {
  auto d = db::openRaw(db_path);
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE((*d)->Exec(Context(), sql)) << sql;
  (*d)->Close();
}

// A till that ran once, with a backup (and one item picture in it) taken
// while its receipts stood at 12, then traded on to receipt 50000 and was
// renamed.
class RestoreAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
    Exec(db(), "INSERT INTO settings (key, value) VALUES ('store.name', 'Before') "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    Exec(db(), "INSERT INTO number_series (kind, series, last) VALUES ('receipt', '', 12) "
               "ON CONFLICT(kind, series) DO UPDATE SET last = 12");
    fs::create_directories(dir_.Join("public/assets/items"));
    std::ofstream(dir_.Join("public/assets/items/tea.png")) << "tea picture";
    {
      auto d = db::openRaw(db());
      ASSERT_TRUE(d);
      auto snap = db::SnapshotWithAssets(**d, db(), dir_.Join("public/assets"));
      ASSERT_FALSE(snap.err) << *snap.err;
      backup_ = fs::path(snap.path).filename().string();
      (*d)->Close();
    }
    fs::remove(dir_.Join("public/assets/items/tea.png"));
    Exec(db(), "UPDATE settings SET value = 'After' WHERE key = 'store.name'");
    Exec(db(), "UPDATE number_series SET last = 50000 WHERE kind = 'receipt' AND series = ''");
  }
  std::string db() const { return dir_.Join("corvane-pos.db"); }

  dbtest::TempDir dir_{"cv-e2e-restore"};
  std::string backup_;
};

TEST_F(RestoreAtStart, TheNextStartAppliesTheStagedBackupAndMovesNumbersOn) {
  ASSERT_TRUE(db::StageRestore(db(), backup_));
  std::string out;
  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, HasSubstr("staged backup restore applied to " + db()));
  EXPECT_THAT(out, HasSubstr("restored 1 photo file(s) from the backup"));
  EXPECT_THAT(out, HasSubstr("backup restored: receipts continue at "));
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'store.name'"), "Before");
  EXPECT_EQ(testsupport::ReadFile(dir_.Join("public/assets/items/tea.png")), "tea picture");
  EXPECT_FALSE(db::NumberJumpPending(db()));
  EXPECT_FALSE(db::PendingRestore(db()));
  // The jump starts above the live till's 50000, not the backup's 12 plus a margin.
  int64_t floor = std::stoll(Query(db(), "SELECT value FROM settings WHERE key = 'restore.receipt_floor'"));
  EXPECT_GT(floor, 50000) << "no receipt number issued before the restore is issued again";
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'restore.jump_token'").substr(0, 2), "20");

  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("photo file(s) from the backup")));
  EXPECT_THAT(out, Not(HasSubstr("backup restored")));
}

TEST_F(RestoreAtStart, AStartAfterASwapCutBetweenItsMovesFinishesIt) {
  ASSERT_TRUE(db::StageRestore(db(), backup_));
  // What a power cut right after the live file went aside leaves.
  std::string pre = "pre-restore-20260101-000000.db";
  std::ofstream(dir_.Join("restore-swap")) << pre << "\n";
  fs::rename(db(), dir_.Join("backups/" + pre));
  std::string out;
  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, HasSubstr("restore: finished a restore interrupted between its two file moves"));
  EXPECT_THAT(out, HasSubstr("backup restored: receipts continue at "));
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'store.name'"), "Before");
  EXPECT_EQ(Query(dir_.Join("backups/" + pre), "SELECT value FROM settings WHERE key = 'store.name'"), "After");
  EXPECT_FALSE(db::RestoreSwapPending(db()));
}

// The start is killed while it checks the staged copy, at each step of the
// check and several times in a row: every time the restore stays staged and
// nothing is refused, and the first start that gets through does it.
TEST_F(RestoreAtStart, StartsKilledWhileCheckingTheStagedCopyLeaveTheRestoreToTheNext) {
  ASSERT_TRUE(db::StageRestore(db(), backup_));
  for (std::string step : {"copied", "migrated", "identity kept", "checked", "migrated", "copied"}) {
    SCOPED_TRACE("killed at " + step);
    auto env = TillEnv(dir_.path());
    env["CV_TEST_RESTORE_HOLD"] = step;
    Process p(PosBinary(), {.env = env, .cwd = dir_.path()});
    ASSERT_TRUE(p.WaitForOutput("restore: check held at \"" + step + "\" for a test", testsupport::kHangLimit)) << p.Output();
    p.Signal(SIGKILL);
    ASSERT_TRUE(p.Wait(testsupport::kHangLimit));
    EXPECT_TRUE(db::PendingRestore(db()));
    EXPECT_FALSE(db::RestoreRefused(db()));
    EXPECT_THAT(p.Output(), Not(HasSubstr("restore refused")));
  }
  std::string out;
  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, HasSubstr("staged backup restore applied to " + db()));
  EXPECT_THAT(out, Not(HasSubstr("restore refused")));
  EXPECT_FALSE(db::RestoreRefused(db())) << "the Backups card has nothing to warn about";
  EXPECT_FALSE(db::PendingRestore(db()));
  EXPECT_FALSE(fs::exists(dir_.Join("restore-checking.db")));
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'store.name'"), "Before");
  EXPECT_EQ(testsupport::ReadFile(dir_.Join("public/assets/items/tea.png")), "tea picture");
  int64_t floor = std::stoll(Query(db(), "SELECT value FROM settings WHERE key = 'restore.receipt_floor'"));
  EXPECT_GT(floor, 50000) << "the live till's numbers are carried however often the check was cut";
}

TEST_F(RestoreAtStart, ARefusedCopyLeavesTheTillOnItsOwnData) {
  ASSERT_TRUE(db::StageRestore(db(), backup_));
  Exec(dir_.Join("restore-pending.db"), "CREATE TRIGGER foreign_hook AFTER UPDATE ON settings BEGIN SELECT 1; END");
  std::string out;
  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, HasSubstr("restore refused, the current data is kept"));
  EXPECT_TRUE(db::RestoreRefused(db()));
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'store.name'"), "After");
}

}  // namespace
}  // namespace cv::e2e
