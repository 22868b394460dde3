/*
 * Exercises a join from staged files to applied identity, using a real store database in the
 * fixture's folder. Tests write the staged files beside that database, call ApplyReplicaIdentity
 * on it and read settings and rows back through SQL. mainTillCopy plays the part of the swapped-in
 * snapshot and has to run before applying, since its rows are what applying must remove, overwrite
 * or keep. The staging test needs no database content: it works on the files alone, and its steps
 * build on what the earlier ones left on disk.
 */
#include "internal/fleet/replica_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/read_file.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "internal/secrets/keystore.h"

namespace cv::fleet {
namespace {

namespace fs = std::filesystem;

// Permission bits only, with the file type masked off. A file that can't be read by stat gives 0,
// so a missing file fails a comparison with 0600.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Hands out one part per call, then 0 for the end, or fail_at_end in its place. A std::function
// copies its target, so the position sits behind a shared_ptr and copies of the reader advance it
// together. An empty part would return 0 and be taken for the end of the stream.
ByteReader chunks(std::vector<std::string> parts, std::optional<Error> fail_at_end = std::nullopt) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(parts), 0);
  return [state, fail_at_end](std::span<char> buf) -> Result<size_t> {
    auto& [list, i] = *state;
    if (i == list.size()) {
      if (fail_at_end) return Fail(*fail_at_end);
      return size_t{0};
    }
    const std::string& p = list[i++];
    // Parts are not split over calls, so the 40000-byte part used below needs a caller whose
    // buffer holds at least that much.
    if (p.size() > buf.size()) return Fail(Error("test chunk larger than the buffer"));
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  };
}

class ReplicaIdentityTest : public dbtest::StoreTest {
 protected:
  std::string dbPath() const { return fx_->path(); }
  // Only names the file: the secrets folder has to be made before a key can be written there.
  std::string keyPath() const { return fx_->dir() + "/secrets/plugin_settings_key.bin"; }
  // A missing key reads as "(no row)", which keeps it apart from a key stored with an empty value,
  // as sync.primary_cert_next_pin is after applying.
  std::string setting(std::string_view k) {
    return Text(fmt::format("SELECT value FROM settings WHERE key = '{}'", k));
  }
  // A copy of a main till's database: its cloud identity, its link state, a
  // session, an effects level, diagnostics, cloud sync and restore state.
  void mainTillCopy() {
    // One marker value for all these keys, so anything left over from the copy is recognised
    // wherever it turns up.
    for (std::string_view k :
         {"marketplace.device_id", "marketplace.device_secret", "marketplace.token", "marketplace.endpoint",
          "marketplace.enrolled_at", "marketplace.paired_at", "marketplace.terms_version", "till_identity.cloud_id",
          "display.effects_level", "diagnostics.session", "cloudsync.snapshot_hash", "restore.floor_receipt",
          "sync.restored_since", "sync.till_register_id", "sync.primary_cert_next_pin", "sync.push_sent_back_to"}) {
      Exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('{}', 'main-till')", k));
    }
    // Differs from the "satellite" of identity(), so a role that was overwritten can be told from
    // one that was kept.
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.till_role', 'additional')");
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('marketplace.store_id', 'shop-1')");
    // Applying is expected to remove this marketplace.device_ key too, while marketplace.store_id
    // stays.
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('marketplace.device_name_x', 'kept?')");
    Exec("INSERT INTO sessions (id, token_hash, user_id, expires_at) VALUES ('s1', 'h', 'system', '2099-01-01T00:00:00Z')");
  }
  // Fills the fields that may be empty but leaves FormerTillIDs empty; tests blank or add what
  // they are about.
  ReplicaIdentity identity() const {
    return {.PrimaryURL = "https://192.168.1.10:8080",
            .TillID = "till-2",
            .Bearer = "bearer-of-till-2",
            .ReceiptPrefix = "B-",
            .TillName = "Till 2",
            .DeviceID = "till-0123456789abcdef0123456789abcdef",
            .RegisterID = "reg-2",
            .TillRole = "satellite",
            .PrimaryCertPin = "sha256/abc"};
  }
};

// Keys and values are joined into one string before and after, so an added, dropped or changed
// setting would show.
TEST_F(ReplicaIdentityTest, NoIdentityFileChangesNothing) {
  std::string before = Text("SELECT group_concat(key || value) FROM settings");
  EXPECT_FALSE(ApplyReplicaIdentity(DB(), dbPath(), keyPath()).value());
  EXPECT_EQ(Text("SELECT group_concat(key || value) FROM settings"), before);
}

TEST_F(ReplicaIdentityTest, ApplyingTheIdentity) {
  mainTillCopy();
  ASSERT_TRUE(StageReplicaIdentity(dbPath(), identity()));
  EXPECT_EQ(modeOf(ReplicaIdentityPath(dbPath())), 0600u);
  fs::create_directories(fs::path(keyPath()).parent_path());
  std::ofstream(keyPath()) << std::string(32, 'k');
  // Installed so that the check further down can see applying take away the default store as well
  // as the key file.
  secrets::SetDefault(std::make_shared<secrets::KeyStore>(keyPath(), nullptr));

  // Applying starts the push cursors at the current time, so the clock is pinned to make them
  // predictable.
  clock::ScopedPin pin(ParseRFC3339("2026-09-01T10:20:30Z")->time);
  ASSERT_TRUE(ApplyReplicaIdentity(DB(), dbPath(), keyPath()).value());

  // The cursors don't share one format: the same instant is plain RFC 3339 for sync.push_cursor,
  // has a trailing "|" for the no-sale and cleared-basket ones, and is written with a space and no
  // "Z" for sync.close_push_cursor. The next pin must be present but empty, and
  // marketplace.store_id is the one value here that is carried over from the copy.
  const std::pair<std::string_view, std::string_view> want[] = {
      {"sync.primary_url", "https://192.168.1.10:8080"},
      {"sync.till_id", "till-2"},
      {"sync.bearer", "bearer-of-till-2"},
      {"sync.receipt_prefix", "B-"},
      {"sync.till_name", "Till 2"},
      {"sync.primary_cert_pin", "sha256/abc"},
      {"sync.primary_cert_next_pin", ""},
      {"sync.till_role", "satellite"},
      {"marketplace.device_id", "till-0123456789abcdef0123456789abcdef"},
      {"marketplace.device_till_id", "till-2"},
      {"sync.push_cursor", "2026-09-01T10:20:30Z"},
      {"sync.no_sale_push_cursor", "2026-09-01T10:20:30Z|"},
      {"sync.cleared_basket_push_cursor", "2026-09-01T10:20:30Z|"},
      {"sync.close_push_cursor", "2026-09-01 10:20:30|"},
      {"sync.till_register_id", "reg-2"},
      {"marketplace.store_id", "shop-1"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(setting(k), v) << k;
  for (std::string_view gone : {"marketplace.device_secret", "marketplace.token", "marketplace.endpoint",
                                "marketplace.enrolled_at", "marketplace.paired_at", "marketplace.terms_version",
                                "marketplace.device_name_x", "till_identity.cloud_id", "display.effects_level",
                                "diagnostics.session", "cloudsync.snapshot_hash", "restore.floor_receipt",
                                "sync.restored_since", "sync.push_sent_back_to"}) {
    EXPECT_EQ(setting(gone), "(no row)") << gone;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_FALSE(fs::exists(ReplicaIdentityPath(dbPath())));
  EXPECT_FALSE(fs::exists(keyPath()));
  EXPECT_FALSE(secrets::Default()) << "the boot installs a fresh key store afterwards";
  EXPECT_FALSE(ApplyReplicaIdentity(DB(), dbPath(), keyPath()).value()) << "applied once";
}

// Re-joined with its books replaced, the till gets back as its own what the
// main till holds of it under the id it joins with and the ids it had; the
// main till's rows and other tills' stay theirs, and nothing is queued again.
TEST_F(ReplicaIdentityTest, TheTillsRowsUnderItsFormerIdsAreItsOwnAgain) {
  mainTillCopy();
  // Rows are told apart by till_id: till-first and till-old are former ids, till-2 is the id
  // joined with, and main-1 and till-k are neither. So three of the five sales should change
  // hands.
  Exec("INSERT INTO sales (id, receipt_no, status, till_id, subtotal, total, created_at) VALUES "
       "('s-first', 'A1', 'completed', 'till-first', 100, 100, '2026-01-01T10:00:00Z'), "
       "('s-old', 'A2', 'completed', 'till-old', 100, 100, '2026-01-01T10:01:00Z'), "
       "('s-new', 'B1', 'completed', 'till-2', 100, 100, '2026-01-01T10:02:00Z'), "
       "('s-main', 'M1', 'completed', 'main-1', 100, 100, '2026-01-01T10:03:00Z'), "
       "('s-other', 'K1', 'completed', 'till-k', 100, 100, '2026-01-01T10:04:00Z')");
  Exec("INSERT INTO cleared_baskets (id, created_at, till_id, line_count, total_minor) VALUES "
       "('b-old', '2026-01-01T10:00:00Z', 'till-old', 1, 100), ('b-main', '2026-01-01T10:00:00Z', 'main-1', 1, 100)");
  // Counted after the inserts, so anything they queued themselves is in both counts and only an
  // entry added by applying would make a difference.
  const int64_t queued = Count("SELECT COUNT(*) FROM sync_push_outbox");
  ReplicaIdentity id = identity();
  id.FormerTillIDs = {"till-first", "till-old"};
  ASSERT_TRUE(StageReplicaIdentity(dbPath(), id));
  ASSERT_TRUE(ApplyReplicaIdentity(DB(), dbPath(), keyPath()).value());
  // An empty till_id marks a row as this till's own. The inner ORDER BY is there because
  // group_concat has no order of its own.
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM sales WHERE till_id = '' ORDER BY id)"),
            "s-first,s-new,s-old");
  EXPECT_EQ(Text("SELECT group_concat(id || '=' || till_id) FROM (SELECT * FROM cleared_baskets ORDER BY id)"),
            "b-main=main-1,b-old=");
  EXPECT_EQ(setting("sync.former_till_ids"), R"(["till-first","till-old"])") << "known at the next join";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_push_outbox"), queued);
}

// Empty fields are not treated alike. An empty TillRole leaves the copied "additional" in place,
// but an empty DeviceID or RegisterID removes the copied value, so the main till's id is not kept
// as this till's. marketplace.device_till_id goes with the device id even though TillID is set.
TEST_F(ReplicaIdentityTest, EmptyOptionalFields) {
  mainTillCopy();
  ReplicaIdentity id = identity();
  id.TillRole = id.DeviceID = id.RegisterID = "";
  ASSERT_TRUE(StageReplicaIdentity(dbPath(), id));
  ASSERT_TRUE(ApplyReplicaIdentity(DB(), dbPath(), keyPath()).value());
  EXPECT_EQ(setting("sync.till_role"), "additional") << "the copy's role stays";
  EXPECT_EQ(setting("marketplace.device_id"), "(no row)");
  EXPECT_EQ(setting("marketplace.device_till_id"), "(no row)");
  EXPECT_EQ(setting("sync.till_register_id"), "(no row)");
}

// Empty role, pin and former ids are left out of the JSON and must decode to empty again, or the
// round trip would not compare equal. Absent and unknown keys are accepted, but a known key of the
// wrong type, here a string in place of a list, fails the whole decode.
TEST_F(ReplicaIdentityTest, TheFileForm) {
  ReplicaIdentity id = identity();
  id.TillRole = id.PrimaryCertPin = "";
  std::string json = encodeReplicaIdentity(id);
  EXPECT_EQ(json.find("till_role"), std::string::npos);
  EXPECT_EQ(json.find("primary_cert_pin"), std::string::npos);
  EXPECT_EQ(json.find("former_till_ids"), std::string::npos);
  EXPECT_EQ(decodeReplicaIdentity(json).value(), id);
  id.FormerTillIDs = {"till-old"};
  EXPECT_EQ(decodeReplicaIdentity(encodeReplicaIdentity(id)).value(), id);
  EXPECT_EQ(decodeReplicaIdentity(R"({"till_id":"t","later_key":1})").value().TillID, "t");
  EXPECT_FALSE(decodeReplicaIdentity(R"({"till_id":"t","former_till_ids":"till-old"})"));

  // A damaged file has to give an error and not false, which would read as no join being staged.
  std::ofstream(ReplicaIdentityPath(dbPath())) << "{not json";
  auto r = ApplyReplicaIdentity(DB(), dbPath(), keyPath());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse replica identity: ")) << r.error();
  EXPECT_TRUE(fs::exists(ReplicaIdentityPath(dbPath()))) << "kept for the next attempt";
}

TEST_F(ReplicaIdentityTest, StagingAndWithdrawing) {
  std::string pending = RestorePendingPath(dbPath());
  std::string refused = fx_->dir() + "/restore-refused";
  std::ofstream(refused) << "x";
  // Three reads of 15, 40000 and 30000 bytes: the size of 70015 shows that later pieces are
  // appended.
  ASSERT_TRUE(StageRestoreFromReader(dbPath(), chunks({"SQLite format 3", std::string(40000, 'p'), std::string(30000, 'q')})));
  EXPECT_EQ(ReadFile(pending).value().size(), 15u + 70000u);
  EXPECT_EQ(modeOf(pending), 0600u);
  EXPECT_FALSE(fs::exists(refused));

  // The file staged above is still there at this point, so a failed stream also takes away an
  // earlier staged snapshot. The reader's error comes back without a prefix.
  auto st = StageRestoreFromReader(dbPath(), chunks({"partial"}, Error("unexpected EOF")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  EXPECT_FALSE(fs::exists(pending)) << "a failed stream leaves no file";

  // A restore staged from a kept backup is that backup's second name; the
  // join's snapshot replaces the name and leaves the backup alone.
  std::string kept = fx_->dir() + "/kept-backup.db";
  std::ofstream(kept) << "the kept backup";
  // Making the link needs the name to be free, which the failed stream above saw to. Both names
  // then share one file, so writing into restore-pending.db in place would change the backup too;
  // the new snapshot has to be a new file under that name.
  fs::create_hard_link(kept, pending);
  ASSERT_TRUE(StageRestoreFromReader(dbPath(), chunks({"SQLite format 3", "joined"})));
  EXPECT_EQ(ReadFile(kept).value(), "the kept backup");
  EXPECT_EQ(ReadFile(pending).value(), std::string("SQLite format 3") + "joined");

  // The first call finds only the snapshot, as this test has staged no identity yet; the second
  // finds neither file and must succeed as well.
  ASSERT_TRUE(UnstageJoin(dbPath()));
  EXPECT_TRUE(UnstageJoin(dbPath())) << "neither file there";
  ASSERT_TRUE(StageRestoreFromReader(dbPath(), chunks({"db"})));
  ASSERT_TRUE(StageReplicaIdentity(dbPath(), identity()));
  ASSERT_TRUE(UnstageJoin(dbPath()));
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(ReplicaIdentityPath(dbPath())));
}

}  // namespace
}  // namespace cv::fleet
