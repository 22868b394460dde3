/*
 * Runs the start-up check against a settings database and a marker file in the fixture's folder,
 * playing each kind of start by setting the id, the marker or a pinned host id before calling
 * Check. The jump tokens handed to the hook gather in owed_, and the hook can be made to fail.
 * Several tests call Check again to prove that a finished case stays quiet and an unfinished one
 * is repeated. The last test covers the mark of a replaced till.
 */
#include "internal/cloud/enrol/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/read_file.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/dbtest/log_capture.h"

namespace cv::enroll {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RestoreTest : public EnrolTest {
 protected:
  std::string Marker() { return ReadFile(fx_->dir() + "/secrets/install-id").value_or("(none)"); }
  void SetMarker(const std::string& id) {
    fs::create_directories(fx_->dir() + "/secrets");
    std::ofstream(fx_->dir() + "/secrets/install-id") << id << "\n";
  }
  // The token is noted before the hook fails, so owed_ counts attempts and not just recorded
  // jumps. Without a configuration, the host check reads the id of the machine running the test.
  bool Check(const config::Config* cfg = nullptr) {
    return CheckRestoredInstall(ctx_, cfg, settings_, newest_, [this](std::string_view t) -> Status {
      owed_.emplace_back(t);
      return owe_fails_ ? Fail(Error("disk full")) : Ok();
    });
  }
  void Registered() {
    Put("marketplace.device_id", "till-old");
    Put("marketplace.store_id", "store-1");
    Put("marketplace.merchant_id", "m-1");
    Put("marketplace.token", "tok-1");
    Put("marketplace.device_registered", "till-old");
    Put("till_identity.cloud_id", "cloud-7");
  }
  NewestJournal newest_;
  std::vector<std::string> owed_;
  bool owe_fails_ = false;
};

TEST_F(RestoreTest, TheFirstStartMarksTheInstallAndAMarkerIsAdopted) {
  EXPECT_FALSE(Check());
  std::string id = Setting("till_identity.install_id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(Marker(), id + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((fx_->dir() + "/secrets/install-id").c_str(), &st), 0);
  // The marker is written as a secret file, so nobody but its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Check());
  EXPECT_EQ(Setting("till_identity.install_id"), id);

  // An empty database beside the existing marker: the id comes from the file, and both hooks may
  // be empty.
  auto other = dbtest::FreshDB::MustMake();
  DBSettings fresh(other->db());
  EXPECT_FALSE(CheckRestoredInstall(ctx_, nullptr, fresh, {}, {}));
  EXPECT_EQ(fresh.Get(ctx_, "till_identity.install_id").value().value_or(""), id) << "the marker's id is adopted";
  EXPECT_TRUE(owed_.empty());
}

TEST_F(RestoreTest, ARestoredMainTillLeavesItsCloudIdentityAndOwesTheJump) {
  Registered();
  Put("till_identity.install_id", "install-old");
  SetMarker("install-new");
  dbtest::LogCapture log;
  EXPECT_TRUE(Check());
  // The device id is not blanked but replaced at once, while the values that tied the till to its
  // shop are emptied.
  EXPECT_NE(Setting("marketplace.device_id"), "till-old");
  EXPECT_TRUE(Setting("marketplace.device_id").starts_with("till-"));
  for (const char* key : {"marketplace.token", "marketplace.store_id", "marketplace.merchant_id",
                          "marketplace.device_registered", "till_identity.cloud_id"}) {
    EXPECT_EQ(Setting(key), "") << key;
  }
  EXPECT_TRUE(ParseRFC3339(Setting("till_identity.restored_at")));
  EXPECT_EQ(owed_, std::vector<std::string>{"restored-install:install-old"});
  std::string renewed = Setting("till_identity.install_id");
  EXPECT_NE(renewed, "install-old");
  EXPECT_EQ(Marker(), renewed + "\n");
  EXPECT_EQ(log.Matching("enrolment: this till's data was restored from a backup onto a new install; its cloud "
                         "identity was reset and it must connect again")
                .size(),
            1u);
  EXPECT_TRUE(RestoredState(ctx_, &settings_));
  owed_.clear();
  EXPECT_FALSE(Check()) << "acted on once";
  EXPECT_TRUE(owed_.empty());
}

TEST_F(RestoreTest, WithoutAFormerIdentityOrWithAPinnedOneNothingIsShown) {
  Put("till_identity.install_id", "install-old");
  SetMarker("install-new");
  // The ids differ, but there is no token, registration, pairing or main-till link to lose.
  EXPECT_TRUE(Check());
  EXPECT_EQ(Setting("till_identity.restored_at"), "") << "a till that never had a cloud identity is not marked";

  Registered();
  Put("till_identity.install_id", "install-old");
  config::Config pinned = cfg_;
  // One configured value is enough to pin the identity. The install id is renewed all the same,
  // which closes the case.
  pinned.Marketplace.DeviceID = "till-env";
  EXPECT_FALSE(Check(&pinned));
  EXPECT_EQ(Setting("marketplace.token"), "tok-1") << "a configured identity is left alone";
  EXPECT_EQ(Setting("marketplace.device_id"), "till-old");
  EXPECT_EQ(Setting("till_identity.cloud_id"), "");
  EXPECT_NE(Setting("till_identity.install_id"), "install-old");
}

TEST_F(RestoreTest, ARestoredReplicaLeavesItsMainTillWithARestoredPrefix) {
  Registered();
  Put("sync.primary_url", "https://main.local:8080");
  Put("sync.bearer", "bearer-0123456789");
  Put("sync.till_id", "till-2");
  Put("sync.primary_cert_pin", "pin-a");
  Put("sync.primary_cert_next_pin", "pin-b");
  Put("sync.receipt_prefix", "B-");
  Put("till_identity.install_id", "install-old");
  SetMarker("install-new");
  clock::ScopedPin pin(ToTime(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}));
  // By its text this is later than the pinned midnight, but with its offset it is 22:10:00.250Z on
  // the day before, so the clock's time is used.
  newest_ = [](const Context&) -> Result<std::string> { return std::string("2026-06-01T00:10:00.250+02:00"); };
  EXPECT_TRUE(Check());
  for (const char* key : {"sync.bearer", "sync.till_id", "sync.primary_cert_pin", "sync.primary_cert_next_pin"}) {
    EXPECT_EQ(Setting(key), "") << key;
  }
  EXPECT_EQ(Setting("sync.restored_since"), "2026-06-01T00:00:00Z") << "the newest entry lies behind the clock";
  EXPECT_EQ(Setting("marketplace.store_id"), "store-1") << "a replica keeps its shop";
  auto [prefix, since] = RestoredCopyMarks(ctx_, &settings_);
  EXPECT_EQ(prefix.size(), 6u);
  EXPECT_TRUE(prefix.starts_with("R") && prefix.ends_with("-")) << prefix;
  EXPECT_TRUE(owed_.empty()) << "a replica owes no jump";

  // An entry ahead of the clock: one second after it.
  Put("sync.restored_since", "");
  // Makes a new mismatch. The moment was cleared above because one already set would be kept.
  Put("till_identity.install_id", "install-old");
  newest_ = [](const Context&) -> Result<std::string> { return std::string("2026-06-01T00:10:00.250Z"); };
  EXPECT_TRUE(Check());
  // Ten minutes ahead of the pinned clock: the fraction is dropped and one second added.
  EXPECT_EQ(Setting("sync.restored_since"), "2026-06-01T00:10:01Z");
  EXPECT_EQ(RestoredCopyMarks(ctx_, &settings_).first, prefix) << "a restored prefix stays";
}

TEST_F(RestoreTest, AnOwedJumpThatCannotBeRecordedKeepsTheMarkerAndAnUnreadableMarkerChangesNothing) {
  Registered();
  Put("till_identity.install_id", "install-old");
  SetMarker("install-new");
  owe_fails_ = true;
  // The identity is already reset at this point. Id and marker are held back, and that mismatch
  // makes the next start act again.
  EXPECT_TRUE(Check());
  EXPECT_EQ(Setting("till_identity.install_id"), "install-old");
  EXPECT_EQ(Marker(), "install-new\n");
  owe_fails_ = false;
  EXPECT_TRUE(Check()) << "the next start acts again";
  EXPECT_EQ(owed_.size(), 2u);

  // A marker that cannot be read: nothing is guessed, not even the host check.
  Registered();
  Put("till_identity.install_id", "install-x");
  fs::remove(fx_->dir() + "/secrets/install-id");
  // A folder in place of the file makes the read fail with another error than a missing file,
  // which would count as a restore.
  fs::create_directories(fx_->dir() + "/secrets/install-id");
  config::Config host = cfg_;
  // With a pinned host id the host check would write a new tag, so an unchanged tag shows that it
  // was skipped.
  host.HostID = "host-a";
  std::string tag = Setting("till_identity.host_tag");
  dbtest::LogCapture log;
  EXPECT_FALSE(Check(&host));
  EXPECT_EQ(Setting("marketplace.token"), "tok-1");
  EXPECT_EQ(Setting("till_identity.host_tag"), tag);
  EXPECT_EQ(log.Matching("read install marker").size(), 1u);
}

TEST_F(RestoreTest, ADataFolderOnOtherHardwareOwesTheJumpOrUnpairs) {
  config::Config host = cfg_;
  host.HostID = "host-a";
  EXPECT_FALSE(Check(&host));
  std::string tag = Setting("till_identity.host_tag");
  EXPECT_TRUE(tag.starts_with("pinned:")) << tag;
  EXPECT_EQ(tag.size(), 7u + 64u);
  std::string install = Setting("till_identity.install_id");

  // Marker and id stay equal while the host differs, as when the folder is copied whole. That is
  // no restore, so Check returns false.
  host.HostID = "host-b";
  dbtest::LogCapture log;
  EXPECT_FALSE(Check(&host));
  std::string moved = Setting("till_identity.host_tag");
  EXPECT_NE(moved, tag);
  // "pinned:" takes seven characters, so this is the start of the digest, the part that goes into
  // the token.
  EXPECT_EQ(owed_, std::vector<std::string>{"copied-host:" + install + ":" + moved.substr(7, 16)});
  EXPECT_EQ(log.Matching("now runs on different hardware (copied with secrets/); receipt and Z numbers move ahead")
                .size(),
            1u);

  // A replica leaves its main till instead; "off" switches the check off.
  owed_.clear();
  Put("sync.primary_url", "https://main.local:8080");
  Put("sync.bearer", "bearer-0123456789");
  // Capitals show that letter case does not matter. The tag of host-b stays recorded, so host-c
  // below is a move away from it.
  host.HostID = "OFF";
  EXPECT_FALSE(Check(&host));
  EXPECT_EQ(Setting("sync.bearer"), "bearer-0123456789");
  host.HostID = "host-c";
  EXPECT_FALSE(Check(&host));
  EXPECT_EQ(Setting("sync.bearer"), "");
  EXPECT_TRUE(owed_.empty());
  EXPECT_EQ(log.Matching("join the main till again").size(), 1u);

  // Setting or unsetting the pin is no move.
  Put("till_identity.host_tag", "machine-id:" + std::string(64, 'a'));
  // The source goes from "machine-id" to "pinned", which is taken as a changed setting even though
  // the digests differ.
  EXPECT_FALSE(Check(&host));
  EXPECT_TRUE(Setting("till_identity.host_tag").starts_with("pinned:"));
  EXPECT_EQ(log.Matching("host id pin changed; recorded without a number jump").size(), 1u);
  EXPECT_TRUE(owed_.empty());
}

TEST_F(EnrolTest, TheReplacementIsRecordedOnceAndClearedByAPairing) {
  FlakySettings counted(settings_);
  // Of the 102 characters the blanks go first, then the name is cut to 80.
  MarkReplaced(ctx_, counted, " " + std::string(100, 'n') + " ", "2026-12-18T10:00:00Z");
  auto r = ReplacedState(ctx_, &settings_);
  EXPECT_TRUE(r.Replaced);
  EXPECT_EQ(r.By, std::string(80, 'n'));
  EXPECT_EQ(r.At, "2026-12-18T10:00:00Z");
  int writes = counted.writes["till_identity.replaced"];
  // The long name is cut to the recorded 80 letters and the empty time takes the recorded one, so
  // nothing differs and nothing is written.
  MarkReplaced(ctx_, counted, std::string(100, 'n'), "");
  EXPECT_EQ(counted.writes["till_identity.replaced"], writes) << "the same values write nothing";
  EXPECT_FALSE(ReplacedState(ctx_, nullptr).Replaced);

  // Pairing the till anew must remove the mark, or it would go on counting as replaced in its new
  // shop.
  cloud_.AddPairCode("CODE", {.store_id = "store-2", .merchant_id = "m-2", .token = "tok-store-2-0123456789"});
  auto cfg = StartRegistered();
  ASSERT_FALSE(Pair(ctx_, cfg, settings_, "CODE").err);
  EXPECT_FALSE(ReplacedState(ctx_, &settings_).Replaced);
}

}  // namespace
}  // namespace cv::enroll
