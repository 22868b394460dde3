// The real program finds its data folder restored onto a new install or
// copied to other hardware, and acts on it at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "internal/db/db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The tests also assert that these lines are absent, and a Not(HasSubstr) check would pass by
// itself if the program's wording changed; the positive checks on the same constants are what
// catch that.
constexpr char kRestoredLine[] = "its cloud identity was reset and it must connect again";
constexpr char kCopiedLine[] = "now runs on different hardware (copied with secrets/); receipt and Z numbers move ahead";
constexpr char kJumpedLine[] = "backup restored: receipts continue at";

// One start until the boot is through, then a clean stop; the output.
std::string Boot(const std::string& data, const std::string& host_id) {
  std::map<std::string, std::string> env = {{"CV_DATA_DIR", data},
                                            {"CV_LOG_LEVEL", "debug"},
                                            {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}};
  if (!host_id.empty()) env["CV_HOST_ID"] = host_id;
  Process p(PosBinary(), {.env = env, .cwd = data});
  // The result is kept and checked only after the signal and the wait, so a boot that never gets
  // this far is still stopped and its whole output printed. The awaited line says 0 plugins, so a
  // data folder with a plug-in to start would not match it.
  bool booted = p.WaitForOutput("Auto-started 0 plugins (0 failed)", testsupport::kHangLimit);
  p.Signal(SIGTERM);
  auto status = p.Wait(testsupport::kHangLimit);
  EXPECT_TRUE(booted) << p.Output();
  EXPECT_EQ(status, 0) << p.Output();
  return p.Output();
}

// Gives "" both for a key without a row and for a failed query, but "?" when the database does not
// open, so that a check for "" cannot pass on an unreadable database.
std::string Setting(const std::string& data, std::string_view key) {
  auto d = db::OpenReadOnly(data + "/corvane-pos.db");
  EXPECT_TRUE(d) << d.error().message();
  if (!d) return "?";
  auto v = (*d)->QueryRow(Context(), "SELECT value FROM settings WHERE key = ?", std::string(key)).Get<std::string>();
  (*d)->Close();
  return v ? *v : "";
}

void Exec(const std::string& data, std::string_view sql) {
  auto d = db::openRaw(data + "/corvane-pos.db");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE((*d)->Exec(Context(), sql)) << sql;
  (*d)->Close();
}

// Drops the last byte whatever it is; the comparison with the stored id in SetUp is what shows
// that it was the newline.
std::string Marker(const std::string& data) {
  auto m = testsupport::ReadFile(data + "/secrets/install-id");
  return m.empty() ? m : m.substr(0, m.size() - 1);
}

// A main till that ran once under a pinned host id and holds a registered
// cloud device.
class TillIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = (tmp_ / "first");
    fs::create_directories(first_);
    // The boot comes first because it creates the database and the settings table that the insert
    // below needs.
    Boot(first_, "host-a");
    Exec(first_, "INSERT INTO settings (key, value) VALUES ('marketplace.device_registered', 'true') "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    install_ = Setting(first_, "till_identity.install_id");
    device_ = Setting(first_, "marketplace.device_id");
    tag_ = Setting(first_, "till_identity.host_tag");
    // Later checks compare against these values with EXPECT_NE, which an empty baseline would
    // satisfy without proving anything.
    ASSERT_FALSE(install_.empty());
    ASSERT_EQ(Marker(first_), install_) << "the marker is \"<uuid>\\n\"";
    ASSERT_FALSE(tag_.empty());
    ASSERT_FALSE(device_.empty());
  }
  // The tests boot only copies, so first_ stays as SetUp left it and each copy starts from the
  // same state.
  std::string Copy(const std::string& name, bool with_secrets) {
    std::string to = (tmp_ / name);
    if (with_secrets) {
      fs::copy(first_, to, fs::copy_options::recursive);
    } else {
      fs::create_directories(to);
      for (const auto& e : fs::directory_iterator(first_)) {
        // The prefix also takes SQLite's companion files, such as "corvane-pos.db-wal", while the
        // secrets folder stays behind.
        if (e.path().filename().string().starts_with("corvane-pos.db")) fs::copy(e.path(), to / e.path().filename());
      }
    }
    return to;
  }

  testsupport::TempDir tmp_{"cv-e2e-identity"};
  std::string first_, install_, device_, tag_;
};

TEST_F(TillIdentity, TheDatabaseRestoredWithoutItsSecretsResetsTheCloudIdentityAndJumpsTheNumbers) {
  std::string restored = Copy("restored", false);
  // The host id is the one from SetUp, which leaves the missing secrets as the only difference.
  std::string out = Boot(restored, "host-a");
  EXPECT_THAT(out, HasSubstr(kRestoredLine));
  EXPECT_THAT(out, HasSubstr(kJumpedLine));
  EXPECT_THAT(out, Not(HasSubstr(kCopiedLine)));
  EXPECT_NE(Setting(restored, "marketplace.device_id"), device_);
  EXPECT_EQ(Setting(restored, "marketplace.device_registered"), "");
  EXPECT_THAT(Setting(restored, "till_identity.restored_at"), MatchesRegex("20[0-9][0-9]-.*Z"));
  // The token carries the id of the install the data came from, not the fresh one read below.
  EXPECT_EQ(Setting(restored, "restore.jump_token"), "restored-install:" + install_);
  std::string fresh = Setting(restored, "till_identity.install_id");
  EXPECT_NE(fresh, install_);
  EXPECT_EQ(Marker(restored), fresh);
  // The mask leaves only the read, write and execute bits to compare: 0600 is read and write for
  // the owner alone.
  EXPECT_EQ(fs::status(restored + "/secrets/install-id").permissions() & fs::perms::all, fs::perms(0600));

  // The next start is an ordinary one.
  std::string again = Boot(restored, "host-a");
  EXPECT_THAT(again, Not(HasSubstr(kRestoredLine)));
  EXPECT_THAT(again, Not(HasSubstr(kJumpedLine)));
}

TEST_F(TillIdentity, TheWholeFolderOnOtherHardwareKeepsItsIdentityAndJumpsTheNumbersUnlessTheCheckIsOff) {
  std::string off = Copy("off", true);
  // The value "off" switches the hardware check off instead of naming a host.
  std::string quiet = Boot(off, "off");
  EXPECT_THAT(quiet, Not(HasSubstr(kCopiedLine)));
  EXPECT_THAT(quiet, Not(HasSubstr(kJumpedLine)));
  EXPECT_EQ(Setting(off, "till_identity.host_tag"), tag_) << "an unchecked start records no tag";

  std::string copied = Copy("copied", true);
  std::string out = Boot(copied, "host-b");
  EXPECT_THAT(out, HasSubstr(kCopiedLine));
  EXPECT_THAT(out, HasSubstr(kJumpedLine));
  EXPECT_THAT(out, Not(HasSubstr(kRestoredLine)));
  std::string tag = Setting(copied, "till_identity.host_tag");
  EXPECT_NE(tag, tag_);
  // The id goes into the pattern unescaped, which works because a UUID's hex digits and hyphens
  // have no special meaning there.
  EXPECT_THAT(Setting(copied, "restore.jump_token"),
              MatchesRegex("copied-host:" + install_ + ":[0-9a-f]{16}"));
  EXPECT_EQ(Setting(copied, "marketplace.device_id"), device_);
  EXPECT_EQ(Setting(copied, "till_identity.install_id"), install_);
  EXPECT_EQ(Setting(copied, "till_identity.restored_at"), "");

  // The first boot stored the tag of host-b, so the same host no longer counts as a change.
  std::string again = Boot(copied, "host-b");
  EXPECT_THAT(again, Not(HasSubstr(kCopiedLine)));
  EXPECT_THAT(again, Not(HasSubstr(kJumpedLine)));
}

}  // namespace
}  // namespace cv::e2e
