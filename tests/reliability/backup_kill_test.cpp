// Backups the real program is killed in the middle of: "Backup now", the
// safety backup a restore takes first, and a cloud restore between the
// owner's approval and its outcome, each stopped with SIGKILL at a named point
// of its work (CV_FAULT_POINT). The next start offers only whole backups:
// every backup it lists passes "PRAGMA integrity_check", nothing half-written
// is left in the backups folder, nothing broken is staged for restore, the
// till goes on making backups, and a cloud restore cut off is reported to
// the cloud as one that did not finish.

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/db/backups.h"
#include "internal/db/restore.h"
#include "tests/reliability/harness.h"
#include "tests/support/fake_cloud.h"

namespace cv::reliability {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPIN = "1357";

// Pictures of the shop, so that a backup takes a while to write them in.
void PutPhotos(const std::string& data) {
  fs::create_directories(data + "/public/assets/items");
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(data + "/public/assets/items/photo-" + std::to_string(i) + ".png") << std::string(64 << 10, 'p');
  }
}

std::string FormPost(http::testing::CurlClient& client, const std::string& base, const std::string& session,
                     const std::string& path, const std::string& form, long* status = nullptr) {
  auto r = client.Do("POST", base + path, form,
                     {"Cookie: cv_session=" + session, "HX-Request: true",
                      "Content-Type: application/x-www-form-urlencoded"});
  if (status) *status = r.code == CURLE_OK ? r.status : -1;
  return r.body;
}

std::string IntegrityOf(const std::string& path) {
  auto opened = db::OpenReadOnly(path);
  if (!opened) return "does not open: " + opened.error().message();
  auto v = (*opened)->QueryRow(Context(), "PRAGMA integrity_check").Get<std::string>();
  (*opened)->Close();
  return v ? *v : v.error().message();
}

// With no program running: every backup the till lists is whole, nothing
// half-written lies beside them, and what is staged for restore (if anything)
// is whole too. Answers how many backups are listed.
size_t ExpectOnlyWholeBackups(const std::string& data) {
  const std::string db_path = data + "/corvane-pos.db";
  EXPECT_EQ(IntegrityOf(db_path), "ok") << "the live database";
  auto list = db::ListBackups(db_path);
  EXPECT_TRUE(list) << list.error().message();
  if (!list) return 0;
  for (const auto& b : *list) EXPECT_EQ(IntegrityOf(data + "/backups/" + b.Name), "ok") << b.Name;
  for (const auto& e : fs::directory_iterator(data + "/backups")) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.starts_with("cv-backup-")) << "a copy left half-written: " << n;
    EXPECT_FALSE(n.starts_with("upload-")) << "an import left half-checked: " << n;
    EXPECT_FALSE(n.starts_with("restore-") && n.ends_with(".part")) << "a download left behind: " << n;
    EXPECT_FALSE(n.ends_with("-journal") || n.ends_with("-wal")) << "unfinished work beside a file: " << n;
  }
  if (db::PendingRestore(db_path)) {
    EXPECT_EQ(IntegrityOf(data + "/restore-pending.db"), "ok");
  }
  return list->size();
}

struct KillCase {
  std::string name;
  std::string fault;  // CV_FAULT_POINT
  // A local restore: the kill comes in its safety backup. A cloud restore:
  // the downloaded backup was kept (whole) before the kill.
  bool restore;
};

// Each case: a till with one whole backup, killed at the point while it
// makes another; then started again.
TEST(BackupKills, AKilledBackupIsNeverOffered) {
  const KillCase cases[] = {
      {"backup now, right after the copy", "backup.after_copy:1", false},
      {"backup now, while its photos go in", "backup.photo_added:2", false},
      {"backup now, once whole but before it is named", "backup.before_keep:1", false},
      {"the safety backup of a restore, while its photos go in", "backup.photo_added:1", true},
      {"the safety backup of a restore, before it is named", "backup.before_keep:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = e2e::TempDir("backup-kill");
    const std::string data = dir + "/data";
    fs::create_directories(data);
    ASSERT_NO_FATAL_FAILURE(Seed(data));
    PutPhotos(data);
    http::testing::CurlClient client;
    std::string session;
    {
      Till till(data);
      ASSERT_FALSE(till.base().empty()) << till.output();
      session = SignUp(client, till.base());
      ASSERT_FALSE(session.empty());
      long status = 0;
      FormPost(client, till.base(), session, "/api/backup/now", "", &status);
      ASSERT_EQ(status, 200);
      ASSERT_EQ(till.stop(), 0) << till.output();
    }
    auto first = db::ListBackups(data + "/corvane-pos.db");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    const std::string whole = first->front().Name;

    {
      Till till(data, {{"CV_FAULT_POINT", c.fault}});
      ASSERT_FALSE(till.base().empty()) << till.output();
      if (c.restore) {
        FormPost(client, till.base(), session, "/api/backup/restore",
                 "name=" + whole + "&override_pin=" + kPIN);
      } else {
        FormPost(client, till.base(), session, "/api/backup/now", "");
      }
      EXPECT_EQ(till.wait(), 128 + SIGKILL) << "the till stops at the point: " << till.output();
    }

    {
      Till till(data);
      ASSERT_FALSE(till.base().empty()) << till.output();
      ASSERT_TRUE(testsupport::Eventually([&] { return Register(client, till.base(), session).Get("/healthz").status == 200; }));
      EXPECT_NE(till.output().find("removed 1 backup(s) a stop left unfinished"), std::string::npos) << till.output();
      ASSERT_EQ(till.stop(), 0) << till.output();
    }
    EXPECT_EQ(ExpectOnlyWholeBackups(data), 1u) << "the whole backup, and nothing of the killed one";
    EXPECT_FALSE(db::PendingRestore(data + "/corvane-pos.db")) << "a restore whose safety backup failed stages nothing";

    // The till goes on: a new backup, and every listed one downloads whole.
    {
      Till till(data);
      ASSERT_FALSE(till.base().empty()) << till.output();
      long status = 0;
      FormPost(client, till.base(), session, "/api/backup/now", "", &status);
      EXPECT_EQ(status, 200);
      auto list = db::ListBackups(data + "/corvane-pos.db");
      ASSERT_TRUE(list);
      EXPECT_EQ(list->size(), 2u);
      ASSERT_EQ(till.stop(), 0) << till.output();
    }
    EXPECT_EQ(ExpectOnlyWholeBackups(data), 2u);
    fs::remove_all(dir);
  }
}

// A till of the shop "store-1" that copies its backups to the fake cloud.
std::map<std::string, std::string> CloudEnv(const testsupport::FakeCloud& cloud, std::string fault = "") {
  std::map<std::string, std::string> env{{"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
                                         {"CV_MARKETPLACE_STORE_ID", "store-1"},
                                         {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}};
  if (!fault.empty()) env["CV_FAULT_POINT"] = fault;
  return env;
}

// A cloud restore killed between the owner's approval and its outcome: the
// next start removes what it left and tells the cloud the restore did not
// finish; the live data and the backups are as they were.
TEST(BackupKills, ACloudRestoreKilledMidwayIsReportedAndLeavesNothing) {
  const KillCase cases[] = {
      {"right after the approval", "cloudrestore.approved:1", false},
      {"with the import's staged file just made", "backup_import.staged:1", false},
      {"in its safety backup, the downloaded backup kept", "backup.before_keep:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeCloud cloud;
    const std::string dir = e2e::TempDir("cloud-restore-kill");
    const std::string data = dir + "/data";
    fs::create_directories(data);
    ASSERT_NO_FATAL_FAILURE(Seed(data));
    http::testing::CurlClient client;
    std::string session, backup;
    {
      Till till(data, CloudEnv(cloud));
      ASSERT_FALSE(till.base().empty()) << till.output();
      session = SignUp(client, till.base());
      ASSERT_FALSE(session.empty());
      long status = 0;
      FormPost(client, till.base(), session, "/api/backup/now", "", &status);
      ASSERT_EQ(status, 200);
      FormPost(client, till.base(), session, "/api/offsite/now", "", &status);
      ASSERT_EQ(status, 200);
      ASSERT_TRUE(testsupport::Eventually([&] {
        for (const auto& [id, b] : cloud.Backups()) {
          if (b.status == "complete") backup = id;
        }
        return !backup.empty();
      })) << till.output();
      ASSERT_EQ(till.stop(), 0) << till.output();
    }
    const size_t before = ExpectOnlyWholeBackups(data);

    std::string request;
    {
      Till till(data, CloudEnv(cloud, c.fault));
      ASSERT_FALSE(till.base().empty()) << till.output();
      long status = 0;
      FormPost(client, till.base(), session, "/api/offsite/recover/start",
               "backup_id=" + backup + "&override_pin=" + kPIN, &status);
      ASSERT_EQ(status, 200);
      ASSERT_TRUE(testsupport::Eventually([&] {
        for (const auto& [id, r] : cloud.Restores()) {
          if (id.starts_with("rr-") && r.status == "pending") request = id;
        }
        return !request.empty();
      }));
      cloud.SetRestore(request, "approved");
      EXPECT_EQ(till.wait(), 128 + SIGKILL) << "the till stops at the point: " << till.output();
    }
    const std::string result = "/v1/stores/backups/restore-requests/" + request + "/result";
    EXPECT_TRUE(cloud.Requests("POST", result).empty()) << "the killed till told the cloud nothing";

    {
      Till till(data, CloudEnv(cloud));
      ASSERT_FALSE(till.base().empty()) << till.output();
      ASSERT_TRUE(testsupport::Eventually([&] { return !cloud.Requests("POST", result).empty(); })) << till.output();
      auto told = nlohmann::json::parse(cloud.Requests("POST", result).front().body);
      EXPECT_EQ(told["outcome"], "failed");
      EXPECT_EQ(told["error_code"], "interrupted");
      ASSERT_EQ(till.stop(), 0) << till.output();
    }
    EXPECT_EQ(cloud.Requests("POST", result).size(), 1u) << "told once";
    EXPECT_EQ(ExpectOnlyWholeBackups(data), before + (c.restore ? 1 : 0))
        << "the backups of before the restore, and the downloaded one once it was kept whole";
    EXPECT_FALSE(db::PendingRestore(data + "/corvane-pos.db"));
    EXPECT_FALSE(fs::exists(data + "/cloud-restore-unreported.json"));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace cv::reliability
