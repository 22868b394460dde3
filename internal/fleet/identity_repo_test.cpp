/*
 * Drives leaving a fleet and repairing an inherited LAN discovery id against a test database,
 * judging both by the rows and files they leave behind as well as by what they return. follower()
 * lays down the settings of a joined till; a test adds roster, bearer or pairing rows to it, makes
 * one call and reads the tables back. The repair runs through a table of cases that share one
 * database, so each case clears its tables first. Refused, deferred and failed calls are checked
 * by comparing a text of the whole settings table from before and after.
 */
#include "internal/fleet/identity_repo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/read_file.h"
#include "internal/dbtest/store_test.h"
#include "internal/fleet/tills_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/sync_bearer_file.h"

namespace cv::fleet {
namespace {

class IdentityRepoTest : public dbtest::StoreTest {
 protected:
  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(settings_.Set(ctx_, DB(), k, v)); }
  // A missing key reads as "(missing)", so a test can tell a deleted setting from one stored as
  // empty text.
  std::string get(std::string_view k) { return settings_.Get(ctx_, DB(), k).value().value_or("(missing)"); }
  // Every setting, as one text, to see that a call changed nothing.
  std::string allSettings() {
    // The inner ORDER BY gives the rows a fixed order before they are joined, so two texts differ
    // only when a key or value does.
    return Text("SELECT group_concat(key || '=' || value, ';') FROM (SELECT key, value FROM settings ORDER BY key)");
  }
  // The spaces around the till name are deliberate: the leave has to carry it over trimmed, as
  // "Till 2". The discovery id is a value that no generated id can equal.
  void follower() {
    set("sync.primary_url", "https://main.local:8080");
    set("sync.till_name", "  Till 2 ");
    set("sync.till_id", "till-2");
    set("sync.receipt_prefix", "T2-");
    set("sync.primary_cert_pin", "pin");
    set("sync.push_cursor", "2026-01-01T00:00:00Z");
    set("lan_discovery.till_id", "old-discovery-id");
  }
  // A fixed moment, so the expiry edges of pairings and the audit row's created_at can be compared
  // exactly.
  Time now_ = ParseRFC3339("2026-08-01T12:00:00Z")->time;
  settings::SettingsRepo settings_{DB()};
  IdentityRepo repo_{DB()};
};

TEST_F(IdentityRepoTest, LeavingTheFleet) {
  follower();
  std::string bearer = fx_->dir() + "/secrets/sync-bearer";
  // The file must be registered before sync.bearer is set, so that the bearer goes to the file.
  // The rotation that follows gives it a previous bearer too, and the leave has to clear both.
  ASSERT_TRUE(settings::KeepSyncBearerOutOfDB(ctx_, DB(), bearer));
  set("sync.bearer", "b1");
  ASSERT_TRUE(settings_.RotateSyncBearer(ctx_, DB(), "b1", "b2").value());

  // The main till's off-site copy as a copy of its books from an older build
  // carried it, and this till's own copy onto a stick.
  set("backup.offsite.last_success_at", "2026-07-31T19:37:00Z");
  set("backup.offsite.key_in_cloud", "on");
  set("backup.last_copied_at", "2026-07-30T18:00:00Z");

  ASSERT_TRUE(repo_.ClearReplicaIdentity(ctx_, DB()));
  EXPECT_FALSE(settings_.IsReplica(ctx_, DB()).value());
  // The leave also drops keys outside "sync.": the off-site state came with the main till's books.
  // backup.last_copied_at shares the "backup." prefix but tells of this till's own stick, so it
  // has to survive.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key LIKE 'backup.offsite.%'"), 0)
      << "no off-site copy is this till's yet";
  EXPECT_EQ(get("backup.last_copied_at"), "2026-07-30T18:00:00Z");
  EXPECT_EQ(get("till.name"), "Till 2");
  EXPECT_EQ(get("till_identity.cloud_id"), "till-2");
  EXPECT_EQ(get("sync.receipt_prefix"), "T2-");
  // follower() wrote six "sync." keys and the bearer was set after them; a count of one shows that
  // all of them but the prefix checked above are gone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key LIKE 'sync.%'"), 1) << "only the receipt prefix";
  EXPECT_NE(get("lan_discovery.till_id"), "old-discovery-id");
  // The new id is stored twice, as the live id and as the marker that it is this till's own. The
  // repair later compares the two, so they must agree. 36 is the length of a UUID written with
  // hyphens.
  EXPECT_EQ(get("lan_discovery.till_id"), get("till_identity.discovery_id_own"));
  EXPECT_EQ(get("lan_discovery.till_id").size(), 36u);
  EXPECT_FALSE(std::filesystem::exists(bearer));
  EXPECT_FALSE(std::filesystem::exists(bearer + "-prev"));
}

// The roster a follower holds is its main till's, copied without bearers:
// this till itself and the others under the ids that main till gave them.
// None of them can ever sign in here, so leaving drops them, pinning and
// copy acknowledgements with them; a till that holds a credential here stays.
// The others stay known as retired tills, without a hash, for a manager
// here to say which of them a joining till replaces; this till is none of
// them.
TEST_F(IdentityRepoTest, LeavingDropsTheCopiedRoster) {
  follower();
  Exec("INSERT INTO tills (id, name) VALUES ('till-2', 'Till 2'), ('till-3', 'Till 3')");
  // The edges of "holds a credential": till-9 has a current hash and stays, while till-8 has an
  // empty one, which counts as none. till-7, added next, has just a previous hash, and that is
  // enough to stay.
  Exec("INSERT INTO tills (id, name, bearer_hash) VALUES ('till-9', 'Back office', 'hash-9'), "
       "('till-8', 'Blank', '')");
  Exec("INSERT INTO tills (id, name, bearer_prev_hash) VALUES ('till-7', 'Switching', 'hash-7')");
  Exec("INSERT INTO till_tls_pinned (till_id, pinned_at) VALUES ('till-3', '2026-07-01T00:00:00Z'), "
       "('till-9', '2026-07-01T00:00:00Z')");
  Exec("INSERT INTO sales_mirror_acks (till_id, epoch, acked_seq, acked_at) VALUES "
       "('till-3', 'e1', 4, '2026-07-01T00:00:00Z')");
  ASSERT_TRUE(repo_.ClearReplicaIdentity(ctx_, DB()));
  EXPECT_EQ(Text("SELECT group_concat(id, ',') FROM (SELECT id FROM tills ORDER BY id)"), "till-7,till-9");
  EXPECT_EQ(Text("SELECT group_concat(till_id, ',') FROM till_tls_pinned"), "till-9");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_mirror_acks"), 0);
  // COALESCE shows a NULL hash as "-". till-2 is absent although it was dropped from the roster,
  // because it is the leaving till itself and cannot be replaced by another.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || name || ':' || why || ':' || COALESCE(bearer_hash, '-'), ',') FROM "
                 "(SELECT * FROM retired_tills ORDER BY id)"),
            "till-3:Till 3:promoted:-,till-8:Blank:promoted:-");
  auto replaceable = TillsRepo().Replaceable(ctx_, DB());
  ASSERT_TRUE(replaceable) << replaceable.error();
  std::vector<std::string> names;
  for (const auto& t : *replaceable) names.push_back(t.ID + ":" + t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"till-9:Back office", "till-7:Switching", "till-3:Till 3",
                                             "till-8:Blank"}))
      << "the roster by name, then the retired ones";
}

// A till that joined its main till again leaves with the id that main
// till posted its sales under at the cloud: the first of its line, as the
// main till proved it ("sync.former_till_ids") and its copy of the roster
// records it, not the id it joined under last.
TEST_F(IdentityRepoTest, LeavingAfterJoiningAgainKeepsTheFirstCloudId) {
  for (const bool roster_copy : {false, true}) {
    SCOPED_TRACE(roster_copy ? "the copy of the roster records the line" : "only the main till's answer names it");
    follower();
    set("sync.former_till_ids", R"(["till-1b","till-1a"])");
    // Both rounds use the same database, so the first round's rows go before the second lays down
    // its own; follower() has already put back the settings that the leave removed.
    Exec("DELETE FROM till_former_ids");
    Exec("DELETE FROM retired_tills");
    if (roster_copy) {
      Exec("INSERT INTO retired_tills (id, retired_at, why) VALUES ('till-1a', '2026-05-01', 'rejoined'), "
           "('till-1b', '2026-05-02', 'rejoined')");
      // Here till-2 points at both earlier ids and till-1b points at till-1a, which itself has no
      // former id. That makes till-1a the start of the line.
      Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-1b', 'till-1a'), ('till-2', 'till-1b'), "
           "('till-2', 'till-1a')");
    } else {
      // No row names till-2, so the way back has to begin at the setting. Its first entry is
      // till-1b, which came second in the line; taking the first entry would give the wrong id.
      Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-1b', 'till-1a')");
    }
    ASSERT_TRUE(repo_.ClearReplicaIdentity(ctx_, DB()));
    EXPECT_EQ(get("till_identity.cloud_id"), "till-1a");
  }
}

TEST_F(IdentityRepoTest, LeavingWithoutNameOrTillID) {
  set("sync.primary_url", "https://main.local");
  set("till.name", "Mine");
  set("till_identity.cloud_id", "cloud-1");
  // With no sync.till_name the old till.name is not kept: it ends up as empty text, not as a
  // missing key. With no sync.till_id there is nothing to move into the cloud id, so the stored
  // "cloud-1" stays.
  ASSERT_TRUE(repo_.ClearReplicaIdentity(ctx_, DB()));
  EXPECT_EQ(get("till.name"), "");
  EXPECT_EQ(get("till_identity.cloud_id"), "cloud-1");
}

TEST_F(IdentityRepoTest, AFailingHookChangesNothing) {
  follower();
  std::string bearer = fx_->dir() + "/secrets/sync-bearer";
  ASSERT_TRUE(settings::KeepSyncBearerOutOfDB(ctx_, DB(), bearer));
  set("sync.bearer", "b1");
  Exec("INSERT INTO tills (id, name) VALUES ('till-2', 'Till 2')");
  std::string before = allSettings();
  bool ran = false;
  auto st = repo_.clearReplicaIdentity(ctx_, DB(), [&](const Context& c, db::Querier& q) -> Status {
    ran = true;
    EXPECT_TRUE(q.InTransaction());
    // The hook reads through the querier it is handed, inside the open transaction. A count of 0
    // proves that it runs after the settings changes, so the rollback below has real work to undo.
    EXPECT_EQ(q.QueryRow(c, "SELECT COUNT(*) FROM settings WHERE key = 'sync.primary_url'").Get<int64_t>().value(), 0)
        << "the hook sees the leave's own changes";
    return Fail(Error("outbox broken"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(ran);
  EXPECT_EQ(st.error().message(), "mark unsent promoted fields: outbox broken");
  EXPECT_EQ(allSettings(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tills"), 1) << "the roster stays with the settings";
  // The bearer file lies outside the transaction and could not be rolled back. It still holds "b1"
  // because it is cleared after the commit, which a failing hook prevents.
  EXPECT_EQ(ReadFile(bearer).value_or(""), "b1");
}

// Every case starts from the discovery id "D". The mirror column is the main till id passed in,
// and " D " shows that it is trimmed before the comparison.
TEST_F(IdentityRepoTest, DiscoveryIDRepair) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string mirror;
    DiscoveryIDRepair want;  // NewID checked apart
    bool writes;
  } cases[] = {
      {"follows a main till", [&] { set("sync.primary_url", "https://m"); }, "D", {}, false},
      {"no discovery id", [&] { Exec("DELETE FROM settings WHERE key = 'lan_discovery.till_id'"); }, "D", {}, false},
      {"own id", [&] { set("till_identity.cloud_id", "C"); set("till_identity.discovery_id_own", "D"); }, "", {}, false},
      {"mirror", nullptr, " D ", {.Repaired = true, .Signal = "mirror", .OldID = "D"}, true},
      {"cloud id without marker", [&] { set("till_identity.cloud_id", "C"); }, "", {.Repaired = true, .Signal = "cloud_id", .OldID = "D"}, true},
      {"restored", [&] { set("till_identity.discovery_id_own", "N0"); set("till_identity.discovery_id_inherited", "D"); }, "",
       {.Repaired = true, .Signal = "restored", .OldID = "D"}, true},
      {"a till still holds a previous bearer",
       [&] { Exec("INSERT INTO tills (id, name, bearer_prev_hash) VALUES ('t', 'T', 'h')"); }, "D",
       {.Deferred = "joined_tills", .Signal = "mirror", .OldID = "D"}, false},
      {"a pairing in flight",
       [&] {
         // This pairing expires exactly at now_ and still defers the repair, so the limit is
         // inclusive. The case after it ends one second earlier, at 11:59:59, and lets the repair
         // through.
         Exec("INSERT INTO pending_pairings (id, device_name, commitment, requested_at, expires_at, status) "
              "VALUES ('p', 'n', 'c', '2026-08-01T11:55:00Z', '2026-08-01T12:00:00Z', 'approved')");
       },
       "D", {.Deferred = "pairing_in_flight", .Signal = "mirror", .OldID = "D"}, false},
      {"a pairing that expired a second ago",
       [&] {
         Exec("INSERT INTO pending_pairings (id, device_name, commitment, requested_at, expires_at) "
              "VALUES ('p', 'n', 'c', '2026-08-01T11:50:00Z', '2026-08-01T11:59:59Z')");
       },
       "D", {.Repaired = true, .Signal = "mirror", .OldID = "D"}, true},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM settings WHERE key LIKE 'till_identity.%' OR key LIKE 'sync.%'");
    Exec("DELETE FROM tills");
    Exec("DELETE FROM pending_pairings");
    Exec("DELETE FROM audit_log");
    set("lan_discovery.till_id", "D");
    if (c.setup) c.setup();
    std::string before = allSettings();
    auto got = repo_.RepairInheritedDiscoveryID(ctx_, DB(), c.mirror, now_);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    std::string fresh = got->NewID;
    // The new id is random, so it is taken out before the whole struct is compared and is checked
    // against the settings below.
    got->NewID.clear();
    EXPECT_EQ(*got, c.want) << c.name;
    // A deferred repair reports its signal and the old id but must leave no trace, neither in the
    // settings nor in the audit log.
    if (!c.writes) {
      EXPECT_EQ(allSettings(), before) << c.name;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 0) << c.name;
      continue;
    }
    EXPECT_EQ(get("lan_discovery.till_id"), fresh) << c.name;
    EXPECT_EQ(get("till_identity.discovery_id_own"), fresh) << c.name;
    EXPECT_EQ(get("till_identity.discovery_id_inherited"), "D") << c.name;
    // A cloud id that is already set stays "C". Without one the old discovery id "D" becomes the
    // cloud id, so replacing the discovery id does not lose it.
    EXPECT_EQ(get("till_identity.cloud_id"), c.want.Signal == "cloud_id" ? "C" : "D") << c.name;
    EXPECT_EQ(Text("SELECT actor_id || '|' || entity_type || '|' || entity_id || '|' || action || '|' || created_at "
                   "FROM audit_log"),
              "system|till|-|discovery_id_repaired|2026-08-01T12:00:00Z")
        << c.name;
    EXPECT_EQ(Text("SELECT data_json FROM audit_log"),
              fmt::format(R"({{"new_id":"{}","old_id":"D","reason":"cv-docs#5897","signal":"{}"}})", fresh, c.want.Signal))
        << c.name;
    // A second run finds no sign.
    auto again = repo_.RepairInheritedDiscoveryID(ctx_, DB(), c.mirror, now_);
    // The same mirror value is passed again, but the live id is now the fresh one and equals the
    // own marker. The repair can therefore run at each boot without changing the id again.
    EXPECT_EQ(again.value(), DiscoveryIDRepair{}) << c.name;
  }
}

// Three states in turn: no table, an empty table and a row. The first two both answer "" and not
// an error, which the repair takes as an unknown main till.
TEST_F(IdentityRepoTest, MirrorMainTillIDWithoutTheTable) {
  Exec("DROP TABLE mirror_state");
  EXPECT_EQ(MirrorMainTillID(ctx_, DB()).value(), "");
  Exec("CREATE TABLE mirror_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  EXPECT_EQ(MirrorMainTillID(ctx_, DB()).value(), "");
  Exec("INSERT INTO mirror_state VALUES ('main_till_id', 'main-1')");
  EXPECT_EQ(MirrorMainTillID(ctx_, DB()).value(), "main-1");
}

}  // namespace
}  // namespace cv::fleet
