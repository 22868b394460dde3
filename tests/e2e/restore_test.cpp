// A restore with the real program: staged while the till runs, applied by the
// next start, and finished by a start that follows a swap cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "internal/auth/pin.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/e2e/support/process.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each call takes another free port, so successive starts in one test do not depend on the last
// one's port being released. Callers never learn the number; they follow the till through its
// output and files.
std::map<std::string, std::string> TillEnv(const std::string& data) {
  return {{"CV_DATA_DIR", data},
          {"CV_LOG_LEVEL", "debug"},
          {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}};
}

// Runs the till through one start and an orderly stop. The plug-in line serves as the sign that
// the start got through, and its zero counts fit only a till without plug-ins. An empty result
// means the line never came, so comparing with 0 fails for that as well as for a bad exit. The
// output is filled in either way.
std::optional<int> BootOnce(const std::string& data, std::string& output) {
  Process p(PosBinary(), {.env = TillEnv(data), .cwd = data});
  if (!p.WaitForOutput("Auto-started 0 plugins (0 failed)", testsupport::kHangLimit)) {
    output = p.Output();
    return std::nullopt;
  }
  p.Signal(SIGTERM);
  auto status = p.Wait(testsupport::kHangLimit);
  // Read after the end, so the lines written while stopping are included.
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

// Returns void because the ASSERT macros require it. A failed one leaves only this helper: the
// test is marked as failed, but its caller runs on.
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
  // The order matters: the first start creates the database, the "Before" state goes in, the
  // snapshot is taken, and only then does the live data move on. Afterwards the two sides differ
  // in name (Before or After), receipt number (12 or 50000) and picture (present or gone), so a
  // test can tell which one a start left in place.
  void SetUp() override {
    std::string out;
    ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
    // Written as an upsert so that it works whether or not the first start already made the row.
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
      // Only the file name is kept, as that is what StageRestore is given.
      backup_ = fs::path(snap.path).filename().string();
      (*d)->Close();
    }
    // Gone from the live folder, so finding it after a restore proves that it came out of the
    // backup.
    fs::remove(dir_.Join("public/assets/items/tea.png"));
    Exec(db(), "UPDATE settings SET value = 'After' WHERE key = 'store.name'");
    Exec(db(), "UPDATE number_series SET last = 50000 WHERE kind = 'receipt' AND series = ''");
  }
  std::string db() const { return dir_.Join("corvane-pos.db"); }

  dbtest::TempDir dir_{"cv-e2e-restore"};
  std::string backup_;
};

TEST_F(RestoreAtStart, TheNextStartAppliesTheStagedBackupAndMovesNumbersOn) {
  // Staging alone leaves the live database in place; the swap is the work of the next start.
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
  // With 12 as the base, numbers 13 to 50000 could be handed out a second time, so the floor has
  // to come from the database being replaced.
  EXPECT_GT(floor, 50000) << "no receipt number issued before the restore is issued again";
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'restore.jump_token'").substr(0, 2), "20");

  // A second start must find nothing left to do, or trade done since the restore would be
  // overwritten by the backup again.
  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("photo file(s) from the backup")));
  EXPECT_THAT(out, Not(HasSubstr("backup restored")));
}

TEST_F(RestoreAtStart, AStartAfterASwapCutBetweenItsMovesFinishesIt) {
  ASSERT_TRUE(db::StageRestore(db(), backup_));
  // What a power cut right after the live file went aside leaves.
  std::string pre = "pre-restore-20260101-000000.db";
  // The marker file holds the name the live database was moved to. After the rename nothing is
  // left at the live path, while the staged copy still waits, which is the state between the two
  // moves.
  std::ofstream(dir_.Join("restore-swap")) << pre << "\n";
  fs::rename(db(), dir_.Join("backups/" + pre));
  std::string out;
  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, HasSubstr("restore: finished a restore interrupted between its two file moves"));
  EXPECT_THAT(out, HasSubstr("backup restored: receipts continue at "));
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'store.name'"), "Before");
  // The data that was replaced is not lost: it stays readable under the name in the marker.
  EXPECT_EQ(Query(dir_.Join("backups/" + pre), "SELECT value FROM settings WHERE key = 'store.name'"), "After");
  EXPECT_FALSE(db::RestoreSwapPending(db()));
}

// The start is killed while it checks the staged copy, at each step of the
// check and several times in a row: every time the restore stays staged and
// nothing is refused, and the first start that gets through does it.
TEST_F(RestoreAtStart, StartsKilledWhileCheckingTheStagedCopyLeaveTheRestoreToTheNext) {
  ASSERT_TRUE(db::StageRestore(db(), backup_));
  // The last two entries return to early steps after later ones were reached, so a start also
  // meets what a further advanced check left behind.
  for (std::string step : {"copied", "migrated", "identity kept", "checked", "migrated", "copied"}) {
    SCOPED_TRACE("killed at " + step);
    auto env = TillEnv(dir_.path());
    env["CV_TEST_RESTORE_HOLD"] = step;
    Process p(PosBinary(), {.env = env, .cwd = dir_.path()});
    // The program names the step once it is held there, so the kill lands at a known point.
    // SIGKILL cannot be caught, so no cleanup of the program's own runs.
    ASSERT_TRUE(p.WaitForOutput("restore: check held at \"" + step + "\" for a test", testsupport::kHangLimit)) << p.Output();
    p.Signal(SIGKILL);
    // The next round starts on the same folder, so the killed process has to be gone first.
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
  // Changed after staging, so it is the check made at the start that has to notice. The trigger
  // itself does nothing of consequence; being there is enough for the copy to be refused.
  Exec(dir_.Join("restore-pending.db"), "CREATE TRIGGER foreign_hook AFTER UPDATE ON settings BEGIN SELECT 1; END");
  std::string out;
  // Status 0 matters here: a refused restore must not stop the till from starting and closing
  // normally.
  ASSERT_EQ(BootOnce(dir_.path(), out), 0) << out;
  EXPECT_THAT(out, HasSubstr("restore refused, the current data is kept"));
  EXPECT_TRUE(db::RestoreRefused(db()));
  EXPECT_EQ(Query(db(), "SELECT value FROM settings WHERE key = 'store.name'"), "After");
}

// A manager takes a backup off the till, makes themself an administrator in
// it and adds another, brings it back in and restores it with their own PIN:
// refused, and asked for an administrator's. With the admin's PIN it is
// restored, and the restored till's own audit says whose PIN it was.
TEST(RestoreRights, AnAlteredBackupTakesAnAdministratorsPINAndTheRestoredTillSaysWhose) {
  testsupport::TempDir tmp("cv-e2e-restore-rights");
  Till shop(tmp.path() + "/shop");
  shop.Start();
  // The PIN given here becomes the administrator's, the one that later approves the restore.
  shop.SetUp("Corner Shop", "Front counter", "2468");
  const std::string admin = shop.Value("SELECT id FROM users WHERE role = 'admin' AND pin_hash IS NOT NULL");
  ASSERT_LT(shop.Do("POST", "/api/users", Encode({{"username", "max"}, {"display_name", "Max"}, {"role", "manager"}}),
                    {"HX-Request: true"})
                .status,
            300);
  const std::string max = shop.Value("SELECT id FROM users WHERE username = 'max'");
  ASSERT_LT(shop.Do("POST", "/api/users/" + max + "/pin", Encode({{"pin", "1357"}, {"pin_confirm", "1357"}}),
                    {"HX-Request: true"})
                .status,
            300);
  // Dropping the administrator's session makes the login below the manager's, and every request
  // from here to the restart is sent as that user.
  shop.Cookie().clear();
  ASSERT_EQ(shop.Do("POST", "/api/auth/login", Encode({{"pin", "1357"}})).status, 303);

  // The manager's copy, altered.
  ASSERT_EQ(shop.Do("POST", "/api/backup/now", "", {"HX-Request: true"}).status, 200);
  std::string name;
  for (const auto& e : fs::directory_iterator(shop.Dir() + "/backups")) {
    if (e.path().filename().string().starts_with("corvane-pos-")) name = e.path().filename().string();
  }
  ASSERT_FALSE(name.empty());
  Reply copy = shop.Do("GET", "/api/backup/download/" + name);
  ASSERT_EQ(copy.status, 200);
  const std::string altered = tmp.path() + "/altered.db";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // SQLite opens it. Binary mode keeps the downloaded bytes as they are.
  std::ofstream(altered, std::ios::binary) << copy.body;
  Exec(altered, "UPDATE users SET role = 'admin' WHERE username = 'max'");
  Exec(altered, "INSERT INTO users (id, username, display_name, role, pin_hash) VALUES ('u-eve', 'eve', 'Eve', "
                "'admin', '" + *auth::HashPIN("9753") + "')");
  std::ifstream in(altered, std::ios::binary);
  // The extra brackets around the first iterator keep this from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The multipart body is built by hand: its boundary must match the one in the Content-Type
  // header below, and the closing one ends in two more dashes. The database may contain zero
  // bytes, which std::string carries along.
  const std::string body = "--cvb142\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.db\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--cvb142--\r\n";
  const std::string local = "127.0.0.1:" + std::to_string(shop.Port());
  // Sent with CurlDo so the request can carry its own content type; the session cookie and an
  // Origin naming the till itself are therefore added by hand.
  Reply uploaded = Till::CurlDo("http://" + local + "/api/backup/upload", "POST", body,
                                {"Origin: http://" + local, "Cookie: " + shop.Cookie(),
                                 "Content-Type: multipart/form-data; boundary=cvb142"});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  std::smatch m;
  // The till keeps the upload under a name of its own, not "b.db", and the restore request needs
  // that name. The raw string has a delimiter because the pattern itself contains a bracket
  // followed by a quote.
  ASSERT_TRUE(std::regex_search(uploaded.body, m, std::regex(R"re(value="(corvane-pos-[^"]+-file\.db)")re")))
      << uploaded.body;
  const std::string file = m[1].str();

  // In the uploaded copy this user is an administrator, but the live database still says manager,
  // and the live role is what must count.
  Reply own = shop.Do("POST", "/api/backup/restore", Encode({{"name", file}, {"override_pin", "1357"}}),
                      {"HX-Request: true"});
  EXPECT_EQ(own.Header("X-CV-Response"), "elevation-prompt") << own.body;
  EXPECT_THAT(own.body, HasSubstr("needs an administrator"));
  EXPECT_FALSE(db::PendingRestore(shop.DB())) << "the manager's own PIN restores nothing";
  // The session is still the manager's; only the PIN differs from the refused request.
  Reply approved = shop.Do("POST", "/api/backup/restore", Encode({{"name", file}, {"override_pin", "2468"}}),
                           {"HX-Request: true"});
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(db::PendingRestore(shop.DB())) << approved.body;

  // The staged file takes effect at a start, so the till is restarted before its data is looked
  // at.
  shop.Stop();
  shop.Start();
  // Both alterations are present, which shows that the altered copy really is the database now in
  // use.
  EXPECT_EQ(shop.Value("SELECT role FROM users WHERE username = 'max'"), "admin");
  EXPECT_EQ(shop.Value("SELECT COUNT(*) FROM users WHERE username = 'eve'"), "1");
  // The four parts are the administrator whose PIN approved it, the manager who asked, the file,
  // and the list of differences found. The backup was taken before the restore was requested, so
  // this entry can only have been added to the restored database afterwards.
  EXPECT_EQ(shop.Value("SELECT actor_id || ' ' || blocked_actor_id || ' ' || json_extract(data_json, '$.file') || ' ' "
                       "|| json_extract(data_json, '$.rights_differ') FROM audit_log WHERE action = 'restore_applied'"),
            admin + " " + max + " " + file + " [\"made_elsewhere\",\"staff\"]")
      << shop.Output();
}

}  // namespace
}  // namespace cv::e2e
