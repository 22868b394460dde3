/*
 * Checks the path building by itself, then runs the legacy move against real files and real SQLite
 * databases in a temporary working folder. The data folder and the working folder belong to the
 * whole process, so the tests that change them put them back, and they cannot run side by side in
 * one process. LegacyMove sets up the folders, each case lays out its own legacy data, calls
 * MigrateLegacyData and then looks at both the new and the old place.
 */
#include "internal/paths/paths.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/files.h"

namespace cv::paths {
namespace {

namespace fs = std::filesystem;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::TempDir;

TEST(Paths, DataAndPlugins) {
  // Unset, the folder is "./data"; cleaning drops the "./", so the results below start with
  // "data".
  SetDataDir("");
  EXPECT_EQ(Data({"secrets", "sync-bearer"}), "data/secrets/sync-bearer");
  EXPECT_EQ(Data(), "data");
  EXPECT_EQ(Plugins(), "data/plugins");
  SetDataDir("/srv/till/");
  // The folder's trailing separator makes the joined text "/srv/till//backups/../logs"; cleaning
  // removes both the double separator and the pair "backups/..".
  EXPECT_EQ(Data({"backups", "..", "logs"}), "/srv/till/logs");
  EXPECT_EQ(Plugins({"cache"}), "/srv/till/plugins/cache");
  SetDataDir("");
}

TEST(Paths, DefaultFolderPerPlatform) {
  auto env = [](std::map<std::string, std::string> vars) {
    // Captures the map by value, because the returned look-up outlives the argument.
    return [vars](std::string_view k) {
      auto it = vars.find(std::string(k));
      return it == vars.end() ? std::string() : it->second;
    };
  };
  auto home = [] { return std::string("/home/ann"); };
  auto no_home = [] { return std::string(); };
  EXPECT_EQ(defaultFor("windows", env({{"LOCALAPPDATA", "/c/AppData/Local"}}), home), "/c/AppData/Local/Corvane");
  // The home folder is known here and still not used: on this platform only LOCALAPPDATA counts.
  EXPECT_EQ(defaultFor("windows", env({}), home), "./data");
  EXPECT_EQ(defaultFor("darwin", env({}), home), "/home/ann/Library/Application Support/Corvane");
  EXPECT_EQ(defaultFor("darwin", env({}), no_home), "./data");
  EXPECT_EQ(defaultFor("linux", env({{"XDG_DATA_HOME", "/x"}}), home), "/x/corvane");
  EXPECT_EQ(defaultFor("linux", env({}), home), "/home/ann/.local/share/corvane");
  EXPECT_EQ(defaultFor("linux", env({}), no_home), "./data");
}

// Each test runs in a fresh working folder (the legacy data sits in its "data"
// folder) with the configured data folder "<cwd>/new".
class LegacyMove : public ::testing::Test {
 protected:
  // The legacy paths in the code under test are relative, so the working folder has to change
  // before anything is laid out.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::current_path(root_);
    fs::create_directories("data/plugins");
    SetDataDir(root_ + "/new");
  }
  void TearDown() override {
    SetDataDir("");
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time tmp_ goes.
    fs::current_path(saved_cwd_);
  }
  std::string DBPath() const { return root_ + "/new/corvane-pos.db"; }

  TempDir tmp_{"legacy"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string root_ = tmp_.path();
  fs::path saved_cwd_;
};

void Exec(sqlite3* db, const char* sql) {
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// The number of rows of table sales, or -1 when the database cannot be read.
int CountSales(const std::string& path) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sales", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    // Before the close, which would refuse with SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

TEST_F(LegacyMove, CopiesADatabaseWhoseLastCommitIsOnlyInTheLog) {
  {
    // A server of an older version that stopped without its final checkpoint:
    // the second sale exists only in "corvane-pos.db-wal".
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("data/corvane-pos.db", &db), SQLITE_OK);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "CREATE TABLE sales(id INTEGER PRIMARY KEY)");
    // Puts the empty table into the main file, so that only the rows inserted afterwards are left
    // to the log.
    Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    Exec(db, "PRAGMA wal_autocheckpoint=0");
    Exec(db, "INSERT INTO sales VALUES (1), (2)");
    // Closing the last connection normally checkpoints and deletes the log; this setting keeps the
    // file with its commit.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
  }
  ASSERT_GT(fs::file_size("data/corvane-pos.db-wal"), 0u) << "the fixture keeps the commit in the log";
  fs::copy_file("data/corvane-pos.db", "main-file-alone.db");
  // Depending on whether the lone copy opens, the count is 0 or -1; either shows that the rows are
  // not in the main file.
  ASSERT_NE(CountSales("main-file-alone.db"), 2) << "copying the main file alone would lose the sales";

  MigrateLegacyData(DBPath());
  EXPECT_EQ(CountSales(DBPath()), 2);
  EXPECT_EQ(FileMode(DBPath()), 0600u);
  EXPECT_EQ(FileMode(root_ + "/new"), 0700u);
  EXPECT_EQ(CountSales("data/corvane-pos.db"), 2) << "the legacy database stays where it was";
}

TEST_F(LegacyMove, LeavesThingsAloneWhenThereIsNothingToCopy) {
  // Not a real database: these cases must return before SQLite or the copy gets involved, so plain
  // text is enough to compare.
  std::ofstream("data/corvane-pos.db") << "legacy";
  // The configured database is the legacy one.
  for (const char* same : {"data/corvane-pos.db", "./data/corvane-pos.db"}) {
    MigrateLegacyData(same);
    EXPECT_EQ(ReadFile("data/corvane-pos.db"), "legacy");
  }
  // A database in place wins, however new the legacy one is.
  fs::create_directories("new");
  std::ofstream(DBPath()) << "current";
  MigrateLegacyData(DBPath());
  EXPECT_EQ(ReadFile(DBPath()), "current");
  // No legacy database: nothing is made.
  fs::remove("data/corvane-pos.db");
  // The parent folder is made only once a legacy database has been found, so even "other" must not
  // appear.
  MigrateLegacyData(root_ + "/other/corvane-pos.db");
  EXPECT_FALSE(fs::exists(root_ + "/other"));
}

TEST_F(LegacyMove, FailedCopyLeavesNoPartialDatabase) {
  // On Linux a folder can be opened for reading, but the read fails. By then the target has been
  // created, so this case goes through the clean-up in CopyFileContent.
  fs::create_directories("data/corvane-pos.db");  // unreadable as a file
  MigrateLegacyData(DBPath());
  EXPECT_FALSE(fs::exists(DBPath()));
}

TEST_F(LegacyMove, CopiesOnlyPluginsThatAreNotInstalled) {
  // The first five names are on the skip list, "tax-de" has a nested folder to exercise the
  // recursive copy, and "printer" meets an installed namesake.
  for (const char* d : {"tmp", "cache", "downloads", "auth", "versions", "tax-de/assets", "printer"}) {
    fs::create_directories(fs::path("data/plugins") / d);
  }
  std::ofstream("data/plugins/tax-de/manifest.json") << "{\"id\":\"tax-de\"}";
  std::ofstream("data/plugins/tax-de/assets/icon.svg") << "<svg/>";
  std::ofstream("data/plugins/tmp/partial.zip") << "zip";
  std::ofstream("data/plugins/README.txt") << "not a plug-in";
  std::ofstream("data/plugins/printer/manifest.json") << "legacy printer";
  // The link leads to a folder and so passes the folder check; only the separate link check keeps
  // it out.
  fs::create_directory_symlink(root_ + "/data/plugins/tax-de", "data/plugins/linked");
  fs::create_directories("new/plugins/printer");
  std::ofstream("new/plugins/printer/manifest.json") << "installed printer";

  MigrateLegacyData(DBPath());
  EXPECT_EQ(ReadFile("new/plugins/tax-de/manifest.json"), "{\"id\":\"tax-de\"}");
  EXPECT_EQ(ReadFile("new/plugins/tax-de/assets/icon.svg"), "<svg/>");
  EXPECT_EQ(ReadFile("new/plugins/printer/manifest.json"), "installed printer") << "an installed plug-in stays";
  for (const char* absent : {"tmp", "cache", "downloads", "auth", "versions", "README.txt", "linked"}) {
    EXPECT_FALSE(fs::exists(fs::path("new/plugins") / absent)) << absent;
  }
  EXPECT_TRUE(fs::exists("data/plugins/tax-de/manifest.json")) << "copied, not moved";
  // What the move makes is owner-only, whatever the legacy folder allowed.
  for (const char* dir : {"new/plugins/tax-de", "new/plugins/tax-de/assets"}) EXPECT_EQ(FileMode(dir), 0700u) << dir;
  for (const char* file : {"new/plugins/tax-de/manifest.json", "new/plugins/tax-de/assets/icon.svg"}) {
    EXPECT_EQ(FileMode(file), 0600u) << file;
  }

  // The configured plug-ins folder is the legacy one: nothing happens.
  SetDataDir("data");
  // Plugins() is now "data/plugins", the same absolute path as the legacy folder, and the database
  // path is the legacy one, so both halves return early.
  MigrateLegacyData("data/corvane-pos.db");
  EXPECT_TRUE(fs::exists("data/plugins/tmp/partial.zip"));
}

}  // namespace
}  // namespace cv::paths
