// The command that gives a desktop kiosk its window defaults, run as the
// kiosk's installer runs it: the real program on a data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCommand = "provision-desktop-kiosk-defaults";

// Reads through a fresh read-only handle, so looking at a setting cannot change it. The two
// fallbacks keep failures apart: "(unreadable)" means the database did not open, "(none)" that it
// opened but the query gave no value. A missing file therefore cannot pass for a setting that was
// left alone.
std::string Setting(const std::string& db_path, const std::string& key) {
  auto d = db::OpenReadOnly(db_path);
  if (!d) return "(unreadable)";
  return (*d)->QueryRow(Context(), "SELECT value FROM settings WHERE key = ?", key).Get<std::string>().value_or("(none)");
}

// Both runs share one data folder, because the second has to meet what the first one stored. The
// audit trail is read last, when it would show a trace of either run.
TEST(KioskDefaults, FirstRunProvisionsLaterRunsChangeNothing) {
  dbtest::TempDir dir("cv-e2e-kiosk");
  std::string db_path = dir.Join("corvane-pos.db");
  {
    Process p(PosBinary(), {.args = {kCommand}, .env = {{"CV_DATA_DIR", dir.path()}}, .cwd = dir.path()});
    ASSERT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();
    EXPECT_NE(p.Output().find("[INFO] desktop-kiosk-overlay defaults provisioned: window_mode=kiosk, "
                              "launch_on_startup=true (recorded in the audit trail)"),
              std::string::npos)
        << p.Output();
  }
  EXPECT_EQ(Setting(db_path, "display.window_mode"), "kiosk");
  EXPECT_EQ(Setting(db_path, "display.launch_on_startup"), "true");

  // Beside a running server on this build's schema, a second run with other
  // flags finds the mark.
  Process server(PosBinary(),
                 {.env = {{"CV_DATA_DIR", dir.path()}, {"CV_LISTEN_ADDR", "127.0.0.1:0"}, {"CV_OPEN_BROWSER", "0"}},
                  .cwd = dir.path()});
  // The second run must find the server already up; started sooner, it could get through without
  // one beside it.
  ASSERT_TRUE(server.WaitForOutput("listening on ", testsupport::kHangLimit)) << server.Output();
  {
    // These flags differ from the first run's defaults on purpose: had this run written anything,
    // the audit data would say "login" and true where the first run left "manual" and false.
    Process p(PosBinary(), {.args = {kCommand, "--trigger", "login", "--autostart-staged"},
                            .env = {{"CV_DATA_DIR", dir.path()}},
                            .cwd = dir.path()});
    ASSERT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();
    EXPECT_NE(p.Output().find("[INFO] desktop-kiosk-overlay defaults already provisioned — nothing to do"),
              std::string::npos)
        << p.Output();
  }
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(testsupport::kHangLimit), 0) << server.Output();
  auto d = db::OpenReadOnly(db_path);
  ASSERT_TRUE(d) << d.error();
  // Count and data are joined into one string, so a single comparison checks both. A second audit
  // row would make it start with "2"; with exactly one row, MAX is simply that row's JSON. With no
  // row MAX is NULL, which makes the joined value NULL too, and the comparison fails.
  EXPECT_EQ((*d)->QueryRow(Context(), "SELECT COUNT(*) || ' ' || MAX(data_json) FROM audit_log "
                                      "WHERE action = 'desktop_kiosk_overlay_provisioned'")
                .Get<std::string>()
                .value_or(""),
            R"(1 {"autostart_staged":false,"launch_on_startup":true,"trigger":"manual","window_mode":"kiosk"})");
}

TEST(KioskDefaults, RefusalsExitOneAndWriteNothing) {
  // A flag the command does not know.
  {
    dbtest::TempDir dir("cv-e2e-kiosk");
    // The folder is new and empty, so a database file found in it afterwards could only come from
    // this run.
    Process p(PosBinary(), {.args = {kCommand, "--window=full"}, .env = {{"CV_DATA_DIR", dir.path()}}, .cwd = dir.path()});
    ASSERT_EQ(p.Wait(testsupport::kHangLimit), 1) << p.Output();
    EXPECT_NE(p.Output().find("[ERROR] provision-desktop-kiosk-defaults: flag provided but not defined: -window"),
              std::string::npos)
        << p.Output();
    EXPECT_NE(p.Output().find("Usage of provision-desktop-kiosk-defaults:"), std::string::npos) << p.Output();
    EXPECT_FALSE(std::filesystem::exists(dir.Join("corvane-pos.db"))) << "refused before the database";
  }
  // A server holds a database of another schema (here: on its recovery
  // site, the database being a newer version's): nothing is migrated or written.
  {
    dbtest::TempDir dir("cv-e2e-kiosk");
    std::string db_path = dir.Join("corvane-pos.db");
    {
      // The inner block ends the test's own use of the database before the server opens it.
      auto d = db::Open(db_path);
      ASSERT_TRUE(d) << d.error();
      ASSERT_TRUE((*d)->Exec(Context(), "INSERT INTO schema_migrations (version, name) VALUES (999, '999_future.sql')"));
    }
    Process server(PosBinary(), {.env = {{"CV_DATA_DIR", dir.path()},
                                         {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}},
                                 .cwd = dir.path()});
    ASSERT_TRUE(server.WaitForOutput("serving recovery screen on", testsupport::kHangLimit)) << server.Output();
    Process p(PosBinary(), {.args = {kCommand}, .env = {{"CV_DATA_DIR", dir.path()}}, .cwd = dir.path()});
    ASSERT_EQ(p.Wait(testsupport::kHangLimit), 1) << p.Output();
    // The match stops just before this build's own schema number, so a new migration does not
    // break the test.
    EXPECT_NE(p.Output().find("[ERROR] provision-desktop-kiosk-defaults: the running server's database has schema "
                              "version 999 but this build's is "),
              std::string::npos)
        << p.Output();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(testsupport::kHangLimit), 0) << server.Output();
    // Expecting "(none)" also proves that the database still opens after the refusal.
    EXPECT_EQ(Setting(db_path, "display.window_mode"), "(none)");
  }
}

}  // namespace
}  // namespace cv::e2e
