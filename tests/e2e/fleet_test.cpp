// The boot steps of a till's identity in its fleet, through the real program:
// a join staged before the restart is applied, the sync bearer leaves the
// database for its own file, an inherited LAN discovery id is replaced, and
// the sealing key store is installed for first use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/read_file.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/fleet/replica_identity.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Boots the server once on the data folder and stops it when the boot is
// through; answers the exit status and fills the output.
std::optional<int> BootOnce(const std::string& data, std::string& output) {
  Process p(PosBinary(), {.env = {{"CV_DATA_DIR", data},
                                  {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                  {"CV_OPEN_BROWSER", "0"},
                                  {"CV_LOG_LEVEL", "debug"}},
                          .cwd = data});
  // A boot that fails ends by itself; one that is through is stopped.
  if (p.WaitForOutput("Auto-started 0 plugins (0 failed)", testsupport::kHangLimit)) p.Signal(SIGTERM);
  auto status = p.Wait(testsupport::kHangLimit);
  output = p.Output();
  return status;
}

void Sql(const std::string& db_path, std::string_view sql) {
  auto d = db::openRaw(db_path);
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE((*d)->Exec(Context(), sql)) << sql;
  (*d)->Close();
}

std::string Value(const std::string& db_path, std::string_view sql) {
  auto d = db::OpenReadOnly(db_path);
  if (!d) return "(cannot open)";
  std::optional<std::string> v;
  auto st = (*d)->QueryRow(Context(), sql).Scan(v);
  (*d)->Close();
  return st ? v.value_or("(null)") : "(no row)";
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Fleet, AStagedJoinIsAppliedAndTheBearerLeavesTheDatabase) {
  dbtest::TempDir dir("cv-e2e-fleet");
  std::string data = dir.path(), db_path = dir.Join("corvane-pos.db"), out;
  ASSERT_EQ(BootOnce(data, out), 0) << out;
  EXPECT_EQ(out.find("replica identity applied"), std::string::npos);

  // What the main till's copy brought: its session, cloud identity and sealing key.
  Sql(db_path, "INSERT INTO sessions (id, token_hash, user_id, expires_at) VALUES ('s', 'h', 'system', "
               "'2099-01-01T00:00:00Z')");
  Sql(db_path, "INSERT INTO settings (key, value) VALUES ('marketplace.token', 'main-till-token')");
  fs::create_directories(data + "/secrets");
  fs::permissions(data + "/secrets", fs::perms::owner_all);
  std::ofstream(data + "/secrets/plugin_settings_key.bin") << std::string(32, 'm');
  ASSERT_TRUE(fleet::StageReplicaIdentity(db_path, {.PrimaryURL = "https://127.0.0.1:9",
                                                    .TillID = "till-2",
                                                    .Bearer = "bearer-of-till-2-0a1b2c3d",
                                                    .ReceiptPrefix = "B-",
                                                    .TillName = "Till 2"}));

  ASSERT_EQ(BootOnce(data, out), 0) << out;
  EXPECT_NE(out.find("[INFO] replica identity applied — this till is now part of the shop"), std::string::npos) << out;
  EXPECT_EQ(out.find("bearer-of-till-2"), std::string::npos) << "the bearer is never logged";
  EXPECT_FALSE(fs::exists(fleet::ReplicaIdentityPath(db_path)));
  EXPECT_FALSE(fs::exists(data + "/secrets/plugin_settings_key.bin")) << "the main till's key is fetched, not kept";
  EXPECT_EQ(Value(db_path, "SELECT value FROM settings WHERE key = 'sync.primary_url'"), "https://127.0.0.1:9");
  EXPECT_EQ(Value(db_path, "SELECT value FROM settings WHERE key = 'sync.bearer'"), "(no row)");
  EXPECT_EQ(Value(db_path, "SELECT value FROM settings WHERE key = 'marketplace.token'"), "(no row)");
  EXPECT_EQ(Value(db_path, "SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(ReadFile(data + "/secrets/sync-bearer").value_or(""), "bearer-of-till-2-0a1b2c3d");
  EXPECT_EQ(ModeOf(data + "/secrets/sync-bearer"), 0600u);
  EXPECT_EQ(ModeOf(data + "/secrets"), 0700u);
  std::string bytes = ReadFile(db_path).value_or("") + ReadFile(db_path + "-wal").value_or("");
  EXPECT_EQ(bytes.find("bearer-of-till-2"), std::string::npos) << "no copy in the database files";

  // A broken identity file stops the start and stays for the next attempt.
  std::ofstream(fleet::ReplicaIdentityPath(db_path)) << "{broken";
  Process p(PosBinary(), {.env = {{"CV_DATA_DIR", data}, {"CV_LISTEN_ADDR", "127.0.0.1:0"}}, .cwd = data});
  EXPECT_EQ(p.Wait(testsupport::kHangLimit), 1) << p.Output();
  EXPECT_NE(p.Output().find("server stopped: parse replica identity: "), std::string::npos) << p.Output();
  EXPECT_TRUE(fs::exists(fleet::ReplicaIdentityPath(db_path)));
}

TEST(Fleet, AnInheritedDiscoveryIDIsReplacedOnAMainTill) {
  dbtest::TempDir dir("cv-e2e-discovery");
  std::string data = dir.path(), db_path = dir.Join("corvane-pos.db"), out;
  ASSERT_EQ(BootOnce(data, out), 0) << out;
  // A cloud identity but a discovery id this till never minted.
  Sql(db_path, "INSERT INTO settings (key, value) VALUES ('lan_discovery.till_id', 'old-id'), "
               "('till_identity.cloud_id', 'cloud-1')");
  std::string orphan = data + "/backups/join-snapshot-left.db";
  fs::create_directories(data + "/backups");
  std::ofstream(orphan) << "x";
  fs::last_write_time(orphan, fs::file_time_type::clock::now() - 10min);

  ASSERT_EQ(BootOnce(data, out), 0) << out;
  std::string fresh = Value(db_path, "SELECT value FROM settings WHERE key = 'lan_discovery.till_id'");
  EXPECT_NE(fresh, "old-id");
  EXPECT_NE(out.find(fmt::format("[INFO] re-minted this till's LAN discovery id old-id -> {} (inherited from its "
                                 "former main till, signal cloud_id; cv-docs#5897)",
                                 fresh)),
            std::string::npos)
      << out;
  EXPECT_EQ(Value(db_path, "SELECT action FROM audit_log WHERE action = 'discovery_id_repaired'"),
            "discovery_id_repaired");
  EXPECT_NE(out.find("[INFO] swept 1 orphaned join-snapshot file(s)"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_EQ(out.find("boot: secret-settings key store: not in this build"), std::string::npos);
  EXPECT_FALSE(fs::exists(data + "/secrets/plugin_settings_key.bin")) << "the key is made on first use only";

  ASSERT_EQ(BootOnce(data, out), 0) << out;
  EXPECT_EQ(out.find("re-minted"), std::string::npos) << "repaired once";
}

}  // namespace
}  // namespace cv::e2e
