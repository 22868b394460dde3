// Stored versions and rollback on a real database and a real plug-ins
// folder: what a rollback restores, what it keeps, and what a refusal or a
// failed commit leaves behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/hex.h"
#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/store_test.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/support/files.h"

namespace cv::plugins::manager {
namespace {

namespace fs = std::filesystem;
using manifest::Manifest;
constexpr std::string_view kID = "com.example.widget";

// Two kinds of release with different hooks and permissions, so that Registry() shows which
// manifest is in force. "storage" is in both and "schedule" only in the later ones: going back to
// 1.0.0 has to take a permission away.
Manifest release(const std::string& version) {
  Manifest m = testpkg::MinimalManifest(std::string(kID), version);
  if (version == "1.0.0") {
    m.Hooks = {{.Event = "sale.completed", .Action = "on_sale"}};
    m.Permissions = {"storage"};
  } else {
    m.Hooks = {{.Event = "sale.voided", .Action = "on_void"}};
    m.Permissions = {"storage", "schedule"};
  }
  return m;
}

class PluginVersions : public dbtest::StoreTest {
 protected:
  std::string Live(const std::string& v) { return base_ + "/" + std::string(kID) + "/" + v; }
  // Puts a release's files in its live folder and writes it to the registry,
  // storing the version it replaces first, as an update does.
  void Install(const std::string& version, const std::string& replaces = "") {
    if (!replaces.empty()) {
      ASSERT_TRUE(rm_.StoreVersion(kID, replaces, Live(replaces)));
    }
    Manifest m = release(version);
    testpkg::WriteFile(Live(version), "manifest.json", *manifest::MarshalManifest(m));
    testpkg::WriteFile(Live(version), "data.txt", "files of " + version);
    ASSERT_TRUE(PersistManifest(ctx_, DB(), m, {}));
  }
  // The registry as one line, such as "2.0.0 | on_void | schedule,storage". No query names a
  // plug-in, so a test may install only one. Permissions are sorted to give a stable text; hooks
  // need no sorting, as a release has one.
  std::string Registry() {
    return Text("SELECT version FROM plugins") + " | " +
           Text("SELECT group_concat(action) FROM plugin_hooks") + " | " +
           Text("SELECT group_concat(permission) FROM (SELECT permission FROM plugin_permissions ORDER BY 1)");
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    // Names that begin with a dot are not left out, so a forgotten .store-* folder breaks a
    // comparison. The iterator throws when there is no versions folder, and its order is
    // unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(base_ + "/" + std::string(kID) + "/versions")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // These three are built in the order they stand: base_ is made from tmp_, and rm_ from base_.
  // Moving rm_ up would hand it a string that is not built yet.
  testsupport::TempDir tmp_{"plugins"};
  std::string base_ = tmp_ / "plugins";
  RollbackManager rm_{DB(), base_};
};

TEST_F(PluginVersions, RollbackRestoresTheEarlierRelease) {
  Install("1.0.0");
  Install("2.0.0", "1.0.0");
  // With the live folder gone, the files of 1.0.0 can only come from its snapshot.
  fs::remove_all(Live("1.0.0"));
  ASSERT_EQ(Registry(), "2.0.0 | on_void | schedule,storage");

  ASSERT_TRUE(rm_.Rollback(ctx_, kID, "1.0.0"));
  EXPECT_EQ(Registry(), "1.0.0 | on_sale | storage") << "hooks and permissions are those of 1.0.0";
  EXPECT_EQ(testsupport::ReadFile(Live("1.0.0") + "/data.txt"), "files of 1.0.0") << "the live folder is rebuilt";
  // No step of this test stored 2.0.0: that snapshot is the rollback's own.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1.0.0", "2.0.0"})) << "2.0.0 is kept to go forward again";
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'plugin_rollback'"),
            R"({"from_version":"2.0.0","plugin_id":"com.example.widget","rollback_reason":"user_requested","to_version":"1.0.0"})");
  auto history = rm_.GetVersionHistory(ctx_, kID);
  ASSERT_TRUE(history);
  // 1.0.0 is now both a live folder and a snapshot, but must be listed once.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_TRUE((*history)[0].IsActive);
  EXPECT_FALSE((*history)[1].IsActive);
  EXPECT_TRUE(rm_.HasVersion(kID, "2.0.0"));
  // Seen from the versions folder, this path would name the live folder of 2.0.0, which is no
  // snapshot.
  EXPECT_FALSE(rm_.HasVersion(kID, "../2.0.0"));
}

TEST_F(PluginVersions, RefusalsChangeNothing) {
  Install("1.0.0");
  Install("2.0.0", "1.0.0");
  // Both 2.0.0 and 1.0.0 are stored from here on, so their refusals come from being active and
  // being revoked, not from a missing snapshot.
  ASSERT_TRUE(rm_.StoreVersion(kID, "2.0.0", Live("2.0.0")));
  Exec("INSERT INTO plugin_revoked_releases (manifest_id, version, reason, recorded_at) VALUES "
       "('com.example.widget', '1.0.0', 'withdrawn', '2026-01-01T00:00:00Z')");
  struct Case {
    std::string target, want;
  } cases[] = {
      {"2.0.0", "plugin is already at version 2.0.0"},
      {"9.0.0", "target version 9.0.0 not found for plugin com.example.widget"},
      {"1.0.0", "rollback to 1.0.0 rejected: com.example.widget v1.0.0: plugin release revoked by the marketplace "
                "(reason: withdrawn)"},
  };
  for (const auto& c : cases) {
    auto st = rm_.Rollback(ctx_, kID, c.target);
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(Registry(), "2.0.0 | on_void | schedule,storage") << c.target;
  }
  EXPECT_TRUE(Is(rm_.Rollback(ctx_, kID, "1.0.0").error(), verify::ErrReleaseRevoked));
  // Four attempts were refused by now, three in the loop and one above, and none may leave an
  // audit entry.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'plugin_rollback'"), 0);
}

TEST_F(PluginVersions, FailedCommitLeavesTheCurrentVersion) {
  Install("1.0.0");
  Install("2.0.0", "1.0.0");
  // Without a live folder the rollback has to build one before its commit, which gives the failure
  // something to undo.
  fs::remove_all(Live("1.0.0"));
  rm_.beforeCommit = [] { return Status(Fail(Error("disk full"))); };
  auto st = rm_.Rollback(ctx_, kID, "1.0.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to commit transaction: disk full");
  EXPECT_EQ(Registry(), "2.0.0 | on_void | schedule,storage");
  EXPECT_FALSE(fs::exists(Live("1.0.0"))) << "the rebuilt folder goes again";
  EXPECT_EQ(testsupport::ReadFile(Live("2.0.0") + "/data.txt"), "files of 2.0.0");
}

TEST_F(PluginVersions, KeepsThreeSnapshotsAndNeverTheInstalledOnes) {
  Install("1.0.0");
  // Snapshots are dropped by folder time, and those made within one test are almost equally old;
  // setting the time back makes the order certain. The snapshot must exist already.
  auto age = [&](const std::string& v, int hours) {
    fs::last_write_time(base_ + "/" + std::string(kID) + "/versions/" + v,
                        fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  Install("1.1.0", "1.0.0");
  age("1.0.0", 40);
  Install("1.2.0", "1.1.0");
  age("1.1.0", 30);
  Install("1.3.0", "1.2.0");
  age("1.2.0", 20);
  // Storing 1.3.0 makes four snapshots: 1.0.0 (40 h), 1.1.0 (30 h), 1.2.0 (20 h) and the new one.
  // That is one above the limit, so 1.0.0 goes.
  Install("1.4.0", "1.3.0");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1.1.0", "1.2.0", "1.3.0"})) << "the oldest went";

  ASSERT_TRUE(rm_.StoreVersion(kID, "1.4.0", Live("1.4.0")));
  age("1.4.0", 50);
  // At 50 h the installed 1.4.0 is the oldest. Storing 1.1.0 again makes four, and the next
  // oldest, 1.2.0 (20 h), goes in its place; 1.1.0 stays despite its lower number, as its copy is
  // new.
  ASSERT_TRUE(rm_.StoreVersion(kID, "1.1.0", Live("1.1.0")));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1.1.0", "1.3.0", "1.4.0"}))
      << "the installed version's snapshot stays though it is the oldest";

  std::string versions = base_ + "/" + std::string(kID) + "/versions/";
  fs::create_directories(versions + ".store-old");
  fs::create_directories(versions + ".store-new");
  // Storing also sweeps old working folders: the one of 2 hours goes, the one of 10 minutes stays,
  // as its write may still be going on.
  fs::last_write_time(versions + ".store-old", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(versions + ".store-new", fs::file_time_type::clock::now() - std::chrono::minutes(10));
  ASSERT_TRUE(rm_.StoreVersion(kID, "1.3.0", Live("1.3.0")));
  EXPECT_FALSE(fs::exists(versions + ".store-old"));
  EXPECT_TRUE(fs::exists(versions + ".store-new"));
  auto history = rm_.GetVersionHistory(ctx_, kID);
  ASSERT_TRUE(history);
  // .store-new is still on disk here, so the loop has a dot folder to catch.
  for (const auto& v : *history) EXPECT_FALSE(v.Version.starts_with('.'));

  auto missing = rm_.StoreVersion(kID, "0.9.0", Live("0.9.0"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrVersionSourceMissing));
  EXPECT_TRUE(RollbackManager(DB(), base_).GetVersionHistory(ctx_, "com.example.none")->empty());
}

TEST(ReplaceVersionDir, OldFolderComesBackOnFailureAndGoesOnSuccess) {
  testsupport::TempDir tmp("replace");
  std::string live = tmp / "p/1.0.0";
  testpkg::WriteFile(live, "data.txt", "old");
  auto fill = [](const std::string& dir) {
    testpkg::WriteFile(dir, "data.txt", "new");
    return Status{};
  };
  // fill has already written "new" when commit fails, so "old" can only return from the folder set
  // aside.
  auto refused = ReplaceVersionDir(live, fill, [] { return Status(Fail(Error("rule refused"))); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(testsupport::ReadFile(live + "/data.txt"), "old");
  ASSERT_TRUE(ReplaceVersionDir(live, fill, [] { return Status{}; }));
  EXPECT_EQ(testsupport::ReadFile(live + "/data.txt"), "new");
  // A set-aside or half-built folder would lie beside 1.0.0 in p and make the count 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "p")) ++entries;
  EXPECT_EQ(entries, 1u) << "nothing set aside is left";
}

// The supervisor starts only the program whose digest the registry holds:
// every install and rollback of a process plug-in records it, the package's
// own digest stays with the release.
TEST_F(PluginVersions, AProcessPluginRecordsItsProgramsDigest) {
  // Like Install, but for a native program. The files must be in place before PersistManifest,
  // which takes the program's digest from Folder. The package digest is a plain label here, so the
  // two cannot be confused.
  auto install = [&](const std::string& version, const std::string& replaces, bool with_program) {
    if (!replaces.empty()) {
      ASSERT_TRUE(rm_.StoreVersion(kID, replaces, Live(replaces)));
    }
    Manifest m = release(version);
    m.Runtime = "native";
    m.Entrypoint = "bin/run";
    testpkg::WriteFile(Live(version), "manifest.json", *manifest::MarshalManifest(m));
    if (with_program) testpkg::WriteFile(Live(version), "bin/run", "program " + version);
    ASSERT_TRUE(PersistManifest(ctx_, DB(), m, {.SHA256 = "package-" + version, .Folder = Live(version)}));
  };
  // COALESCE keeps NULL apart from the empty text that the last install expects.
  auto recorded = [&] { return Text("SELECT COALESCE(installed_sha256, 'NULL') FROM plugins"); };
  install("1.0.0", "", true);
  EXPECT_EQ(recorded(), SHA256Hex("program 1.0.0"));
  EXPECT_EQ(Text("SELECT sha256 FROM plugin_catalog WHERE version = '1.0.0'"), "package-1.0.0");
  install("2.0.0", "1.0.0", true);
  EXPECT_EQ(recorded(), SHA256Hex("program 2.0.0"));
  fs::remove_all(Live("1.0.0"));
  ASSERT_TRUE(rm_.Rollback(ctx_, kID, "1.0.0"));
  EXPECT_EQ(recorded(), SHA256Hex("program 1.0.0")) << "the program rolled back to";

  dbtest::LogCapture logs;
  // A missing program does not fail the install: the digest is recorded as empty and a log line
  // tells why.
  install("3.0.0", "1.0.0", false);
  EXPECT_EQ(recorded(), "") << "no program, nothing that may start";
  EXPECT_EQ(logs.Matching("entry program \"bin/run\" cannot be read").size(), 1u);
}

}  // namespace
}  // namespace cv::plugins::manager
