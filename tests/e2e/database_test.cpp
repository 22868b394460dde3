// The server's database at boot: created and migrated on the first start,
// proved on every later one, refused when it is not what this build made
// (the recovery site then serves in its place).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

// Starts the server on the data folder, stops it once its boot reached the
// server step and answers its exit status.
std::optional<int> BootOnce(const std::string& data, std::string* output = nullptr) {
  // EUR here differs from the GBP the first test expects in the settings table, so that check can
  // tell a stored value from the configured one.
  Process p(PosBinary(),
            {.env = {{"CV_DATA_DIR", data}, {"CV_CURRENCY", "EUR"}, {"CV_LOG_LEVEL", "debug"}}, .cwd = data});
  // The last boot step before the server; its summary line says it was reached.
  if (!p.WaitForOutput("Auto-started 0 plugins (0 failed)", testsupport::kHangLimit)) {
    // The process object is gone once this returns, so its output is copied out first. The empty
    // status never equals 0, so a caller's ASSERT_EQ against 0 fails and prints what the boot got
    // to.
    if (output) *output = p.Output();
    return std::nullopt;
  }
  p.Signal(SIGTERM);
  // Wait gives an empty result while the process is still running, so a server that ignores the
  // signal also fails the caller's comparison with 0.
  auto status = p.Wait(testsupport::kHangLimit);
  // Taken after the wait, so the lines printed during the shutdown are in it too.
  if (output) *output = p.Output();
  return status;
}

// A database the boot cannot take leaves the till on its recovery site, which
// takes exactly the configured address.
std::map<std::string, std::string> RecoveryEnv(const std::string& data) {
  // A free port is looked up on each call and written out in full.
  return {{"CV_DATA_DIR", data}, {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}};
}

// Three starts share one folder: the first creates the database, the second finds it as the first
// left it, and the third meets a changed ledger row. Between them the test opens the file itself,
// each time in a block of its own so that the handle is gone before the next server starts.
TEST(Database, FirstBootCreatesItAndLaterBootsProveIt) {
  dbtest::TempDir dir("cv-e2e-db");
  std::string db_path = dir.Join("corvane-pos.db");
  std::string out;
  ASSERT_EQ(BootOnce(dir.path(), &out), 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0) << out;
  // The mask drops the file type bits that st_mode also carries and leaves the permissions, here
  // read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto d = db::OpenReadOnly(db_path);
    ASSERT_TRUE(d) << d.error();
    Context ctx;
    // The two fallbacks differ on purpose of the comparison: a failed query gives -1 and a failed
    // load gives 0, so two failures cannot pass as a match.
    EXPECT_EQ((*d)->QueryRow(ctx, "SELECT COUNT(*) FROM schema_migrations").Get<int64_t>().value_or(-1),
              static_cast<int64_t>(db::loadMigrations().value_or(std::vector<db::migration>{}).size()));
    // The runtime settings were saved: the seed wins over the configured EUR.
    EXPECT_EQ((*d)->QueryRow(ctx, "SELECT value FROM settings WHERE key = 'store.currency'").Get<std::string>().value_or(""),
              "GBP");
    EXPECT_EQ((*d)->QueryRow(ctx, "SELECT value FROM settings WHERE key = 'store.tax_rate'").Get<std::string>().value_or(""),
              "20");
  }
  ASSERT_EQ(BootOnce(dir.path(), &out), 0) << out;

  // An applied migration that no longer matches its ledger row stops the boot.
  {
    auto d = db::openRaw(db_path);
    ASSERT_TRUE(d) << d.error();
    // Only the checksum of version 1 changes; its name stays, which is why the message below can
    // still quote the recorded file name.
    ASSERT_TRUE((*d)->Exec(Context(), "UPDATE schema_migrations SET checksum = 'x' WHERE version = 1"));
  }
  Process p(PosBinary(), {.env = RecoveryEnv(dir.path()), .cwd = dir.path()});
  ASSERT_TRUE(p.WaitForOutput("serving recovery screen on", testsupport::kHangLimit)) << p.Output();
  // The match ends at the recorded name, so the wording that follows it in the output is not
  // pinned here.
  EXPECT_NE(p.Output().find("run migrations: migration 1: recorded as \"001_init.sql\""), std::string::npos)
      << p.Output();
  p.Signal(SIGTERM);
  // The recovery site also ends with status 0 on SIGTERM, like the normal server.
  EXPECT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();
}

TEST(Database, ADatabaseFromANewerVersionIsRefusedAndKept) {
  dbtest::TempDir dir("cv-e2e-db");
  std::string db_path = dir.Join("corvane-pos.db");
  // One above the newest known version is the smallest number this build must refuse. With a
  // latest version of 40 the row would be 41, named "41_future.sql".
  const int known = db::LatestMigrationVersion(), future = known + 1;
  {
    // No server has run in this folder yet. The insert below needs the ledger table, so db::Open
    // has to have created it by then.
    auto d = db::Open(db_path);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE((*d)->Exec(Context(), "INSERT INTO schema_migrations (version, name) VALUES (?, ?)", future,
                           fmt::format("{}_future.sql", future)));
  }
  Process p(PosBinary(), {.env = RecoveryEnv(dir.path()), .cwd = dir.path()});
  ASSERT_TRUE(p.WaitForOutput("serving recovery screen on", testsupport::kHangLimit)) << p.Output();
  // Both numbers are part of the expected text, so swapping them or reporting the wrong one fails
  // the test.
  EXPECT_NE(p.Output().find(fmt::format("made by a newer version of Corvane (schema version {}; this build knows "
                                        "versions up to {}) — install that version or a later one to open it",
                                        future, known)),
            std::string::npos)
      << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();
  // Checked after the exit, over the whole output: a refusal for a newer database must not talk of
  // deleting the data.
  EXPECT_EQ(p.Output().find("delete the data"), std::string::npos);
  auto d = db::OpenReadOnly(db_path);
  ASSERT_TRUE(d);
  // The row added above is still the highest, so the refused start did not roll the ledger back or
  // replace the file.
  EXPECT_EQ((*d)->QueryRow(Context(), "SELECT MAX(version) FROM schema_migrations").Get<int64_t>().value_or(-1), future);
}

// The first boot only creates the tables. The attempts are then written while no server runs, and
// the second start has to sort them out.
TEST(Database, ACardAttemptLeftOpenWaitsForAManagerAfterARestart) {
  dbtest::TempDir dir("cv-e2e-attempts");
  std::string db_path = dir.Join("corvane-pos.db");
  std::string out;
  ASSERT_EQ(BootOnce(dir.path(), &out), 0) << out;
  {
    auto d = db::openRaw(db_path);
    ASSERT_TRUE(d) << d.error();
    // The two rows differ in what matters: 'open' is still pending and carries a provider id,
    // while 'done' is approved and must be left as it is.
    ASSERT_TRUE((*d)->Exec(Context(),
                           "INSERT INTO payment_attempts (idempotency_key, provider, amount_minor, currency, state, "
                           "pi_id, created_at, updated_at, deadline_at) VALUES "
                           "('open', 'acme', 500, 'gbp', 'pending', 'pi_1', '2026-01-01T00:00:00Z', "
                           "'2026-01-01T00:00:00Z', '2026-01-01T00:02:00Z'), "
                           "('done', 'acme', 700, 'gbp', 'approved', '', '2026-01-01T00:00:00Z', "
                           "'2026-01-01T00:00:00Z', '2026-01-01T00:02:00Z')"));
  }
  // Port 0 lets the system pick a free one; the test only waits for the line and sends no request.
  Process p(PosBinary(), {.env = {{"CV_DATA_DIR", dir.path()}, {"CV_LISTEN_ADDR", "127.0.0.1:0"}}, .cwd = dir.path()});
  ASSERT_TRUE(p.WaitForOutput("listening on ", testsupport::kHangLimit)) << p.Output();
  // Both searches below use this one copy, so their positions can be compared.
  out = p.Output();
  // The count of 1 also shows that the approved attempt was not taken for an open one.
  size_t marked = out.find("tap: 1 card payment(s) left open by the last run need a manager's attention (cv-docs#6795)");
  ASSERT_NE(marked, std::string::npos) << out;
  EXPECT_LT(marked, out.find("listening on ")) << "settled before the first request can start a tap";
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();

  auto d = db::OpenReadOnly(db_path);
  ASSERT_TRUE(d) << d.error();
  Context ctx;
  // In SQL, joining with || gives NULL as soon as one part is NULL, so this match proves that
  // state, reason and provider id are all set. The id must survive the change of state.
  EXPECT_EQ((*d)->QueryRow(ctx, "SELECT state || '/' || reason || '/' || pi_id FROM payment_attempts "
                                "WHERE idempotency_key = 'open'").Get<std::string>().value_or(""),
            "unknown/till_restarted/pi_1");
  EXPECT_EQ((*d)->QueryRow(ctx, "SELECT state FROM payment_attempts WHERE idempotency_key = 'done'")
                .Get<std::string>()
                .value_or(""),
            "approved");
}

}  // namespace
}  // namespace cv::e2e
