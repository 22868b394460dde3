/*
 * Drives the backup routes over HTTP against a served test till and checks each answer together
 * with what it leaves behind: files in the backups folder, settings, audit rows and a staged
 * restore. The fixture registers the routes on a real database file, and the tests make backups by
 * copying that file. Requests carry the session of a cashier or a manager, and a PIN in the form
 * decides who counts as the approver. The last two tests need no server and check the size text
 * and the message keys directly.
 */
#include "internal/pages/backups/backup_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/base/oserror.h"
#include "internal/db/backups.h"
#include "internal/db/errors.h"
#include "internal/db/restore.h"
#include "internal/db/restore_approval.h"
#include "internal/l10n/translate.h"
#include "internal/pages/pages_fixture_test.h"
#include "platform/template/template.h"
#include "internal/settings/store.h"
#include "tests/support/files.h"

namespace cv::pages::backups {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Gives each test a till whose database, backups folder and home folder are its own. Two things it
// touches belong to the whole process, the HOME variable and the upload cap, so TearDown puts both
// back for the tests that follow.
class BackupAPITest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The configuration has to name the fixture's database and folder before the routes are
    // registered, and registration comes before Serve. Without this the routes would not work on
    // the folder that Backups() looks into.
    cfg_.DBPath = fx_->path();
    cfg_.DataDir = fx_->dir();
    deps_.Cfg = &cfg_;
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerBackupAPI(router_, deps_);
    Serve();
    // Saving a copy writes to Downloads under HOME, so HOME points to a temporary folder.
    // Otherwise the tests would write into the home of whoever runs them.
    home_ = std::make_unique<dbtest::TempDir>("cv-home");
    // getenv gives null when HOME is unset, and a std::string must not be built from null, hence
    // the empty string in that case.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    // Must run even for tests that never set a cap, which is harmless: it then assigns the value
    // that was already there.
    backupUploadCap() = saved_cap_;
    PagesTest::TearDown();
  }
  std::string Backups() const { return fx_->dir() + "/backups"; }
  // A backup named like an own one of that stamp.
  std::string MakeBackup(std::string_view stamp) {
    // The stamp is date and time, so "20260101-000000" gives "corvane-pos-20260101-000000.db". No
    // check is made on it; a test that passes the same stamp twice replaces the first file.
    std::string name = "corvane-pos-" + std::string(stamp) + ".db";
    fs::create_directories(Backups());
    // Copies the main database file alone. Writes still waiting in the write-ahead log are not in
    // the copy, so a test that depends on recent rows has to checkpoint first.
    fs::copy_file(fx_->path(), Backups() + "/" + name, fs::copy_options::overwrite_existing);
    return name;
  }
  std::string Setting(std::string_view key) {
    std::string v;
    auto st = fx_->db().QueryRow(ctx_, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
    return st ? v : "<none>";
  }
  // Builds the multipart body by hand so that a test can choose the parts and their order, and
  // leave the file out altogether.
  http::testing::CurlResult Upload(const std::string& token, const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string boundary = "cvboundary7";
    std::string body;
    for (const auto& [name, content] : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      // Only the part called "file" gets a filename and a binary type; every other name goes out
      // as a plain text field.
      if (name == "file") body += "; filename=\"b.db\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + content + "\r\n";
    }
    // The two dashes after the boundary end the body. The broken uploads further down leave out
    // exactly this.
    body += "--" + boundary + "--\r\n";
    return client_.Do("POST", URL("/api/backup/upload"), body,
                      {Cookie(token), "Content-Type: multipart/form-data; boundary=" + boundary});
  }

  // deps_ holds a pointer to this object, so it has to stay a member and live as long as the
  // server may answer requests.
  config::Config cfg_;
  std::unique_ptr<dbtest::TempDir> home_;
  std::string old_home_;
  // Taken when the fixture is constructed, before a test body can replace the cap.
  std::function<int64_t(const std::string&)> saved_cap_ = backupUploadCap();
};

TEST_F(BackupAPITest, EveryRouteButBackupNowNeedsDataManagement) {
  std::string name = MakeBackup("20260101-000000");
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/backup/delete"},           {"POST", "/api/backup/retention"},
      {"GET", "/api/backup/download/" + name},  {"POST", "/api/backup/save-copy/" + name},
      {"POST", "/api/backup/copied/" + name},   {"POST", "/api/backup/restore"},
      {"POST", "/api/backup/upload"},           {"POST", "/api/backup/restart-now"},
  };
  // One body serves all the routes: it carries a name, a number of days and the manager's PIN. The
  // 403 therefore shows that a right PIN does not open these routes to a cashier, and that the
  // refusal is not about a missing field.
  for (const auto& [method, path] : routes) {
    auto res = client_.Do(method, URL(path), "name=" + name + "&days=3&override_pin=2222",
                          {Cookie(cashier_token_), "Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.Header("X-CV-Response"), "refused") << path;
    EXPECT_THAT(res.body, HasSubstr("Manager or admin required")) << path;
  }
  // The answers alone would not prove that nothing was done, so the file, the staged restore and
  // the audit are looked at as well.
  EXPECT_TRUE(fs::exists(Backups() + "/" + name));
  EXPECT_FALSE(db::PendingRestore(fx_->path()));
  EXPECT_TRUE(AuditRows("backup_saved_copy").empty());

  // A cashier's backup on demand asks for a manager's PIN, and the manager
  // who typed it is the actor.
  auto prompt = PostForm("/api/backup/now", cashier_token_, {});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_THAT(prompt.body, HasSubstr("#backup-msg"));
  auto made = PostForm("/api/backup/now", cashier_token_, {{"override_pin", "2222"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Header("X-CV-Response"), "ok");
  EXPECT_THAT(made.body, HasSubstr("Backup created"));
  auto rows = AuditRows("backup_created");
  ASSERT_EQ(rows.size(), 1u);
  // The actor is whoever's PIN was typed; the person signed in, who could not do it alone, is kept
  // beside it as the blocked actor.
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
}

// "Backup now" twice within one second: two whole files, the second holding
// what was written in between, each answered as what it is.
TEST_F(BackupAPITest, TwoBackupsWithinOneSecondAreTwoWholeFiles) {
  // Holds the clock still so that both requests fall into the same second. The value is 2026-12-30
  // 11:30:00 UTC, which gives the stamp 20261230-113000 in the names below.
  clock::ScopedPin pin(Time(std::chrono::seconds(1798630200)));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "receipt.footer", "first"));
  auto first = PostForm("/api/backup/now", manager_token_, {});
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "receipt.footer", "second"));
  auto second = PostForm("/api/backup/now", manager_token_, {});
  for (const auto* res : {&first, &second}) {
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_THAT(res->body, HasSubstr("Backup created"));
    EXPECT_EQ(res->Header("X-CV-Response"), "ok");
  }
  auto rows = AuditRows("backup_created");
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> files;
  // Collected in a set, which drops duplicates: a size of two proves two different names, and the
  // order of the audit rows does not matter.
  for (const auto& row : rows) files.insert(nlohmann::json::parse(row.DataJSON)["file"].get<std::string>());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files, (std::set<std::string>{"corvane-pos-20261230-113000.db", "corvane-pos-20261230-113000-2.db"}));
  auto newest = db::ListBackups(fx_->path());
  ASSERT_TRUE(newest);
  // With equal stamps the "-2" file has to count as the newer one. The rule that the newest backup
  // is kept would otherwise protect the wrong file.
  EXPECT_EQ(db::NewestOwnBackup(*newest), "corvane-pos-20261230-113000-2.db");
  auto copy = db::OpenReadOnly(Backups() + "/corvane-pos-20261230-113000-2.db");
  ASSERT_TRUE(copy);
  // The first backup was made while the footer was "first", so reading "second" here shows that
  // the file was written anew and is not a copy of the earlier one.
  EXPECT_EQ((*copy)->QueryRow(ctx_, "SELECT value FROM settings WHERE key = 'receipt.footer'").Get<std::string>().value_or(""),
            "second");
  (*copy)->Close();
}

TEST_F(BackupAPITest, RetentionTakesWholeDaysFromOneTo365) {
  // Covers both sides of each limit, a fraction, an empty value and a negative one. Spaces around
  // a number are accepted, so " 30 " is stored as 30. The two accepted values come last and in
  // this order, which the audit check below relies on.
  const std::pair<const char*, int> cases[] = {{"0", 400}, {"366", 400}, {"7.5", 400}, {"", 400},
                                               {"-3", 400}, {" 30 ", 200}, {"365", 200}};
  for (const auto& [days, status] : cases) {
    auto res = PostForm("/api/backup/retention", manager_token_, {{"days", days}});
    EXPECT_EQ(res.status, status) << "'" << days << "'";
    if (status == 400) {
      EXPECT_THAT(res.body, HasSubstr("from 1 to 365")) << days;
    }
  }
  EXPECT_EQ(Setting("backup.retention_days"), "365");
  auto rows = AuditRows("backup_retention_changed");
  // Five refusals leave no row and two changes leave one each. The rows form a chain: from 7, the
  // value in force when nothing is stored, to 30, then from 30 to 365.
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> changes = {rows[0].DataJSON, rows[1].DataJSON};
  EXPECT_EQ(changes, (std::set<std::string>{"{\"from_days\":7,\"to_days\":30}", "{\"from_days\":30,\"to_days\":365}"}));
}

TEST_F(BackupAPITest, DeleteKeepsTheNewestAndRefusesWhatIsNoBackup) {
  std::string old_one = MakeBackup("20260101-000000");
  std::string newest = MakeBackup("20260102-000000");
  // Both copies are made moments apart, so the file time of the older one is set back 48 hours to
  // agree with its stamp. That leaves no doubt about which is the newest.
  fs::last_write_time(Backups() + "/" + old_one, fs::file_time_type::clock::now() - std::chrono::hours(48));
  struct Case {
    std::string name;
    int status;
    const char* text;
  };
  // The refusals run first because the last case really deletes the older file. The "../" case
  // uses the name of a file that exists, so it is the path in the name that is refused; the spaces
  // in the last case are trimmed off.
  const Case cases[] = {
      {newest, 409, "The newest backup is always kept."},
      {"../" + old_one, 400, "That is not a backup file."},
      {"corvane-pos-gone.db", 404, "That backup no longer exists."},
      {" " + old_one + " ", 200, "Backup deleted"},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/api/backup/delete", manager_token_, {{"name", c.name}});
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_THAT(res.body, HasSubstr(c.text)) << c.name;
  }
  EXPECT_TRUE(fs::exists(Backups() + "/" + newest));
  EXPECT_FALSE(fs::exists(Backups() + "/" + old_one));
  EXPECT_EQ(AuditRows("backup_deleted").size(), 1u);
}

// Reading a backup changes nothing; a copy taken off the till is recorded
// by a write of the page, under the same-origin rule.
TEST_F(BackupAPITest, CopiesTakenOffTheTillAreRecorded) {
  std::string name = MakeBackup("20260101-000000");
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    bool records_copy;
  };
  const std::string cross_site = "Sec-Fetch-Site: cross-site";
  // Covers reads, names that do not exist, a report from another site and the two writes that
  // count as a copy. The 204 case sends the till's own origin, as a page served by it would.
  const Case cases[] = {
      {"HEAD", "/api/backup/download/" + name, {}, 200, false},
      {"GET", "/api/backup/download/" + name + "?via=picker", {}, 200, false},
      {"GET", "/api/backup/download/" + name, {}, 200, false},
      {"GET", "/api/backup/download/corvane-pos-none.db", {}, 404, false},
      {"POST", "/api/backup/copied/corvane-pos-none.db", {}, 404, false},
      {"POST", "/api/backup/copied/" + name, {cross_site}, 403, false},
      {"POST", "/api/backup/copied/" + name, {"Origin: " + Origin()}, 204, true},
      {"POST", "/api/backup/save-copy/" + name, {}, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers[0]));
    // Cleared before each case, so that the setting being there afterwards can only come from this
    // one request.
    fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'backup.last_copied_at'").value();
    size_t audit_rows = audit::AuditRepo().ListAudit(ctx_, fx_->db(), {.Limit = 500})->size();
    std::vector<std::string> headers = c.headers;
    headers.push_back(Cookie(manager_token_));
    auto res = client_.Do(c.method, URL(c.path), {}, headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    // Compares two truth values, so it fails both when a copy goes unrecorded and when a mere read
    // or a refused request is recorded.
    EXPECT_EQ(Setting("backup.last_copied_at") != "<none>", c.records_copy);
    if (c.method != "POST") {
      EXPECT_EQ(audit::AuditRepo().ListAudit(ctx_, fx_->db(), {.Limit = 500})->size(), audit_rows)
          << "a read leaves no audit row";
    }
  }
  auto got = client_.Do("GET", URL("/api/backup/download/" + name), {}, {Cookie(manager_token_)});
  EXPECT_EQ(got.Header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(got.body, testsupport::ReadFile(Backups() + "/" + name));

  // Saving again replaces the copy in Downloads, which was made when missing.
  std::string copy = home_->path() + "/Downloads/" + name;
  ASSERT_TRUE(fs::exists(copy));
  // Spoils the saved copy on purpose. If the second save left an existing file alone, the
  // comparison with the backup would find "stale".
  std::ofstream(copy) << "stale";
  auto again = PostForm("/api/backup/save-copy/" + name, manager_token_, {});
  EXPECT_EQ(again.Header("HX-Trigger"), "backup-copied");
  EXPECT_THAT(again.body, HasSubstr(copy));
  EXPECT_EQ(testsupport::ReadFile(copy), testsupport::ReadFile(Backups() + "/" + name));
  EXPECT_TRUE(AuditRows("backup_downloaded").empty());
  // The three are the report answered with 204, the save in the loop and the repeated save just
  // above.
  EXPECT_EQ(AuditRows("backup_saved_copy").size(), 3u) << "the reported copy and the two saved ones";
}

TEST_F(BackupAPITest, ARestoreAsksAPINEveryTimeAndStagesAfterASafetyBackup) {
  std::string name = MakeBackup("20260101-000000");
  // Sent without a PIN: the manager's own session would pass the rights check, yet the answer is
  // the prompt and nothing is staged.
  auto prompt = PostForm("/api/backup/restore", manager_token_, {{"name", name}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt") << "a manager is asked too";
  EXPECT_THAT(prompt.body, HasSubstr(name));
  EXPECT_FALSE(db::PendingRestore(fx_->path()));

  // The PIN is right here, so the only thing that can stop this request is its cross-site header.
  auto cross = PostForm("/api/backup/restore", manager_token_, {{"name", name}, {"override_pin", "2222"}},
                        {"Sec-Fetch-Site: cross-site"});
  EXPECT_FALSE(db::PendingRestore(fx_->path())) << cross.body;

  auto gone = PostForm("/api/backup/restore", manager_token_, {{"name", "corvane-pos-gone.db"}, {"override_pin", "2222"}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_THAT(gone.body, HasSubstr("Could not prepare the restore"));
  // The one file is the backup made at the start. The name is checked before the safety backup, so
  // a failed attempt does not fill the folder.
  EXPECT_EQ(db::ListBackups(fx_->path())->size(), 1u) << "no safety backup for a name that is gone";

  auto staged = PostForm("/api/backup/restore", manager_token_, {{"name", name}, {"override_pin", "3333"}});
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_THAT(staged.body, HasSubstr("Restore staged."));
  EXPECT_THAT(staged.body, HasSubstr("Close Corvane and open it again")) << "this program cannot restart in place";
  EXPECT_TRUE(db::PendingRestore(fx_->path()));
  // The backup being restored and the safety backup made just before staging.
  EXPECT_EQ(db::ListBackups(fx_->path())->size(), 2u);
  auto rows = AuditRows("restore_staged");
  ASSERT_EQ(rows.size(), 1u);
  // The PIN 3333 is the admin's while the session is the manager's, so approver and asker differ
  // and can be told apart in the row.
  EXPECT_EQ(rows[0].ActorID, admin_);
  EXPECT_EQ(rows[0].BlockedActorID, manager_);
  EXPECT_EQ(AuditRows("restore_stage_failed").size(), 1u);

  // Accepted because a restore is staged by now; with nothing staged the same request is answered
  // with 409.
  auto restart = PostForm("/api/backup/restart-now", manager_token_, {});
  EXPECT_EQ(restart.status, 200);
  EXPECT_THAT(restart.body, HasSubstr("\"restarting\":true"));
}

// While a restore of a backup waits for the next start, the status bar of
// every screen says so to everyone, since what is sold meanwhile is replaced;
// the page that staged it hears at once. A join waiting for the next start is
// no restore of a backup and has its own notice.
TEST_F(BackupAPITest, WhileARestoreWaitsTheStatusBarSaysWhatBecomesOfTheSales) {
  auto chip = [&](const std::string& token) { return Get("/ui/restore-pending-chip", token); };
  // Taken from the translations, so a change of wording does not break the test. The page escapes
  // its text, hence the same escaping before the comparison below.
  const std::string words = l10n::T("en", "status.restore_pending").str();
  EXPECT_EQ(chip(cashier_token_).status, 200);
  EXPECT_EQ(chip(cashier_token_).body, "") << "nothing staged";

  std::string name = MakeBackup("20260101-000000");
  auto staged = PostForm("/api/backup/restore", manager_token_, {{"name", name}, {"override_pin", "3333"}});
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.Header("HX-Trigger"), "restore-staged");

  auto cashier = chip(cashier_token_);
  EXPECT_THAT(cashier.body, HasSubstr(tmpl::HTMLEscapeString(words)));
  EXPECT_THAT(cashier.body, Not(HasSubstr("restore-pending-finish"))) << "a cashier cannot finish it";
  EXPECT_THAT(chip(manager_token_).body, HasSubstr("href=\"/settings#settings-backup\""));

  // The restore is still staged at this point. The presence of this file beside the database is
  // what turns it into a join, and the chip falls silent for that reason alone.
  std::ofstream(fs::path(fx_->path()).parent_path() / "replica-identity.json") << "{}";
  EXPECT_EQ(chip(cashier_token_).body, "") << "a staged join";
}

// A restore never leaves anyone with more rights than the person who
// approved it could grant: a backup with other staff, or one that came from
// outside, takes an administrator's PIN; one that makes a super admin takes
// the PIN of someone who manages permissions. Each refusal and the staging
// say whose PIN it was, and the note for the restored data names them.
TEST_F(BackupAPITest, ABackupWithOtherRightsTakesThePINOfWhoCouldGrantThem) {
  using json = nlohmann::json;
  // Added before any backup is copied, so that she is in the live data and in the copies alike and
  // is no difference between them.
  const std::string owner = AddUser("sue", "super_admin", "4444");
  // The copies hold the staff as they are now.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)"));
  // Makes a backup and then changes the staff inside the copy, leaving the live data as it is. The
  // copy is closed before the name is returned, so the server finds the edits finished.
  auto backup = [&](std::string_view stamp, std::vector<std::string> edits) {
    std::string name = MakeBackup(stamp);
    auto d = db::Open(Backups() + "/" + name);
    EXPECT_TRUE(d) << d.error();
    for (const auto& sql : edits) EXPECT_TRUE((*d)->Exec(ctx_, sql)) << sql;
    (*d)->Close();
    return name;
  };
  const std::string raised = backup("20260102-000000", {"UPDATE users SET role = 'admin' WHERE username = 'max'"});
  const std::string owned = backup(
      "20260103-000000", {"UPDATE users SET role = 'super_admin' WHERE username = 'max'",
                          "INSERT INTO users (id, username, display_name, role, pin_hash) VALUES ('u-eve', 'eve', "
                          "'Eve', 'admin', 'h')"});
  // The content is an unchanged copy; only the ending "-file" differs, the one an upload gets. The
  // demand for an administrator therefore comes from where the file was made and not from its
  // staff.
  fs::copy_file(Backups() + "/" + MakeBackup("20260104-000000"), Backups() + "/corvane-pos-20260104-000000-file.db");
  const std::string uploaded = "corvane-pos-20260104-000000-file.db";
  struct Case {
    const char* name;
    std::string file, pin;
    bool staged;
    std::string says;  // a text of the answer
  };
  // Each file is tried first with a PIN that is too weak and then with one that is enough. For the
  // last file the admin's PIN, good enough for the other two, is the weak one.
  const Case cases[] = {
      {"staff raised, a manager's PIN", raised, "2222", false, "needs an administrator"},
      {"staff raised, the admin's PIN", raised, "3333", true, "Restore staged."},
      {"an uploaded file, a manager's PIN", uploaded, "2222", false, "needs an administrator"},
      {"an uploaded file, the admin's PIN", uploaded, "3333", true, "Restore staged."},
      {"a super admin made, the admin's PIN", owned, "3333", false, "someone who manages permissions"},
      {"a super admin made, a super admin's PIN", owned, "4444", true, "Restore staged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before has staged, since the check below would otherwise see an old
    // restore. When there was no file to remove, nothing may be pending either.
    ASSERT_TRUE(fs::remove(fx_->dir() + "/restore-pending.db") || !db::PendingRestore(fx_->path()));
    auto res = PostForm("/api/backup/restore", manager_token_, {{"name", c.file}, {"override_pin", c.pin}});
    EXPECT_EQ(db::PendingRestore(fx_->path()), c.staged) << res.body;
    EXPECT_THAT(res.body, HasSubstr(c.says));
    if (!c.staged) {
      EXPECT_EQ(res.Header("X-CV-Response"), "elevation-prompt") << "asked again, for the PIN that can";
      EXPECT_THAT(res.body, HasSubstr("role does not allow"));
    }
  }
  // The rows in the order written would tie within a second: each is found by its file.
  auto row = [&](std::string_view action, const std::string& file) {
    // Falls through to an empty entry when no row names the file; its empty actor then fails the
    // comparisons instead of ending the test early.
    for (const auto& r : AuditRows(action)) {
      json d = json::parse(r.DataJSON);
      if (d.value("file", "") == file) return r;
    }
    return audit::AuditEntry{};
  };
  // One refusal for each weak PIN, cases one, three and five; the other three cases are the
  // stagings counted below.
  EXPECT_EQ(AuditRows("restore_refused_rights").size(), 3u);
  auto refused = row("restore_refused_rights", owned);
  EXPECT_EQ(refused.ActorID, admin_) << "the admin's PIN, refused for a new super admin";
  EXPECT_EQ(json::parse(refused.DataJSON).value("needs", ""), "permission_manager") << refused.DataJSON;
  EXPECT_EQ(refused.BlockedActorID, manager_);
  EXPECT_EQ(AuditRows("restore_staged").size(), 3u);
  struct Staged {
    std::string file, approver;
    json rights;
  };
  // The reasons are kinds of difference, not single changes: the last file has both a raised user
  // and a new one, yet lists "staff" once.
  for (const Staged& want : {Staged{raised, admin_, json{"staff"}}, Staged{uploaded, admin_, json{"made_elsewhere"}},
                             Staged{owned, owner, json{"staff"}}}) {
    SCOPED_TRACE(want.file);
    auto got = row("restore_staged", want.file);
    EXPECT_EQ(got.ActorID, want.approver);
    EXPECT_EQ(got.BlockedActorID, manager_);
    // Parsing an empty text would throw, so a row that was not found is read as "{}" and fails as
    // a plain mismatch.
    EXPECT_EQ(json::parse(got.DataJSON.empty() ? "{}" : got.DataJSON)["rights_differ"], want.rights);
  }

  // The note for the restored data, taken once the restore is no longer staged.
  EXPECT_FALSE(db::TakeRestoreApproval(fx_->path())) << "kept while the copy waits";
  // Taking the staged file away ends the waiting, after which the note may be taken. It names the
  // last staging only, the one approved by the super admin.
  fs::remove(fx_->dir() + "/restore-pending.db");
  auto note = db::TakeRestoreApproval(fx_->path());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->File, owned);
  EXPECT_EQ(note->Approver, owner);
  EXPECT_EQ(note->Asker, manager_);
  EXPECT_EQ(note->Reasons, (std::vector<std::string>{"staff"}));
  EXPECT_FALSE(db::TakeRestoreApproval(fx_->path())) << "taken once";
}

TEST_F(BackupAPITest, RestartWithNothingStagedIsRefused) {
  auto res = PostForm("/api/backup/restart-now", manager_token_, {});
  EXPECT_EQ(res.status, 409);
  EXPECT_THAT(res.body, HasSubstr("Nothing is staged to restart right now."));
}

TEST_F(BackupAPITest, UploadsAreCheckedAndRefusalsKeepNothing) {
  // The shop's own id has to be stored, since an upload is judged as another shop's by comparing
  // the ids: "shop-a" here against "shop-b" in the altered copy.
  fx_->db().Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES ('marketplace.store_id', 'shop-a')").value();
  std::string good = testsupport::ReadFile(Backups() + "/" + MakeBackup("20260101-000000"));
  std::string other_shop;
  {
    dbtest::TempDir t;
    std::string p = t.Join("o.db");
    std::ofstream(p, std::ios::binary) << good;
    auto d = db::openRaw(p);
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES ('marketplace.store_id', 'shop-b')"));
    (*d)->Close();
    // Read after the connection is closed, so that the changed id is in the file itself and not in
    // a log beside it.
    other_shop = testsupport::ReadFile(p);
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
    int64_t cap;
    int status;
    const char* text;
  };
  // The cap of one byte less than the file is the tightest that must refuse it with 413. A cap of
  // 0 means the disk has no room, which is a different answer, 507.
  const Case cases[] = {
      {"no file part", {{"note", "x"}}, 1 << 30, 400, "Choose a backup file first."},
      {"text file", {{"file", "just some text"}}, 1 << 30, 400, "is not a Corvane backup"},
      {"another shop", {{"file", other_shop}}, 1 << 30, 409, "belongs to another shop"},
      {"over the cap", {{"file", good}}, static_cast<int64_t>(good.size()) - 1, 413, "too large for this till"},
      {"no room at all", {{"file", good}}, 0, 507, "not enough free space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t cap = c.cap;
    // The cap is captured by value because the server calls the function later, while it handles
    // the request.
    backupUploadCap() = [cap](const std::string&) { return cap; };
    auto res = Upload(manager_token_, c.parts);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_THAT(res.body, HasSubstr(c.text));
    EXPECT_THAT(res.body, HasSubstr("role=\"alert\""));
  }
  // An upload in progress is kept under a name with "upload-", so a file like that still lying
  // here would be the remains of a refused one.
  for (const auto& e : fs::directory_iterator(Backups())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("upload-")));
  }
  EXPECT_TRUE(AuditRows("backup_uploaded").empty());

  // Bodies that cannot be read to their end are the sender's fault, and leave nothing behind.
  backupUploadCap() = [](const std::string&) { return int64_t{1} << 30; };
  const std::string file_head =
      "--cvboundary7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.db\"\r\n\r\n";
  // The three stop at different places: inside the content, before any part begins, and inside the
  // head of a part. All get the same 400, as none of them reaches the closing boundary.
  const std::pair<const char*, std::string> broken[] = {
      {"the file part cut short", file_head + good.substr(0, 5000)},
      {"no boundary anywhere", "just some bytes, no parts"},
      {"a part head that never ends", "--cvboundary7\r\nContent-Disposition: form-data; name=\"file\""},
  };
  for (const auto& [name, body] : broken) {
    SCOPED_TRACE(name);
    auto res = client_.Do("POST", URL("/api/backup/upload"), body,
                          {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=cvboundary7"});
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_THAT(res.body, HasSubstr("The file did not arrive whole"));
    EXPECT_THAT(res.body, HasSubstr("role=\"alert\""));
  }

  // A head that declares more than the till takes is refused before the body
  // is read: the answer comes while the client still holds back its body.
  {
    http::testing::RawClient rc(server_->port());
    // Declares 214748364800 bytes, which is 200 GiB against a cap of 1 GiB, but sends only the
    // start of the first part. A server that waited for the rest would never answer.
    rc.Send("POST /api/backup/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: cv_session=" + manager_token_ +
            "\r\nContent-Type: multipart/form-data; boundary=cvboundary7\r\nContent-Length: 214748364800\r\n\r\n" +
            file_head);
    std::string out;
    ASSERT_TRUE(rc.ReadUntilClosed(out));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 413 ")) << out;
    // The unread body makes the connection useless for another request, so the server has to close
    // it; the read above also ends only on that.
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(out, HasSubstr("too large for this till (at most 1.0 GB)"));
  }
  // Stricter than the search for "upload-": the folder must hold exactly the one backup the test
  // made, whatever name a leftover might have.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(Backups())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"corvane-pos-20260101-000000.db"});
  EXPECT_TRUE(AuditRows("backup_uploaded").empty());

  // The text field comes before the file, so the upload has to pass over parts it does not need
  // instead of taking the first one.
  auto ok = Upload(manager_token_, {{"note", "first a text field"}, {"file", good}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr("-file.db"));
  EXPECT_THAT(ok.body, HasSubstr("hx-post=\"/api/backup/restore\""));
  EXPECT_EQ(AuditRows("backup_uploaded").size(), 1u);
}

TEST(BackupHelpers, FormatBackupBytesAndFailureKeys) {
  // One byte below 1 GiB is still shown in MB and rounds up to 1024; the next byte switches the
  // unit to GB.
  EXPECT_EQ(formatBackupBytes(1073741823), "1024 MB");
  EXPECT_EQ(formatBackupBytes(1073741824), "1.0 GB");
  EXPECT_EQ(formatBackupBytes(5 * 1048576), "5 MB");
  // A folder without write permission and a read-only disk share a message. EIO stands for the
  // codes without a message of their own and gets the general one.
  const std::pair<int, const char*> keys[] = {{ENOSPC, "settings.backup.save_failed_space"},
                                              {EACCES, "settings.backup.save_failed_permission"},
                                              {EROFS, "settings.backup.save_failed_permission"},
                                              {ENOENT, "settings.backup.save_failed_unreachable"},
                                              {EIO, "settings.backup.save_failed"}};
  for (const auto& [err, key] : keys) EXPECT_EQ(backupSaveFailureKey(err), key) << err;
}

// A backup on demand fails as Snapshot reports it: the cause is named when
// the person at the till can do something about it.
TEST(BackupHelpers, ABackupOnDemandNamesWhatStoppedIt) {
  const Error full = Error("database or disk is full").WithDetail(db::SQLiteError{db::kFull});
  // The cause may be a SQLite code or an errno, and it has to be found through the wrapping too. A
  // used-up quota counts as a full disk, while an I/O error, which names no cause, gets the
  // general message.
  const std::pair<Error, const char*> cases[] = {
      {Wrap(full, "vacuum into"), "settings.backup.failed_space"},
      {Wrap(OSError("create", "/d/backups/b.db", ENOSPC), "vacuum into"), "settings.backup.failed_space"},
      {OSError("mkdir", "/d/backups", EDQUOT), "settings.backup.failed_space"},
      {Wrap(OSError("create", "/d/backups/b.db", EACCES), "vacuum into"), "settings.backup.failed_permission"},
      {OSError("mkdir", "/d/backups", EROFS), "settings.backup.failed_permission"},
      {Wrap(Error("disk I/O error").WithDetail(db::SQLiteError{db::kIOErr}), "vacuum into"), "settings.backup.failed"},
  };
  for (const auto& [err, key] : cases) EXPECT_EQ(backupNowFailureKey(err), key) << err.message();
}

}  // namespace
}  // namespace cv::pages::backups
