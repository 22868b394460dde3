/*
 * Checks what a restore carries from the live database into a staged backup copy: the settings
 * that identify the till, and the floors under its receipt and z numbers. The CarryOver tests fill
 * two migrated databases, close them, copy one to the staged path and run keepLiveCloudIdentity on
 * the two paths, then read the copy back. The Floors tests read a small hand-built live file with
 * readLiveNumbers, and give mergeRestoreFloors numbers made in memory to compare the pairs it
 * returns. The functions that take paths open the files themselves, so a fixture's writes must be
 * finished and closed first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Inserts or overwrites, so a key may be set again. A failed ASSERT_TRUE ends only this helper,
// and the calling test runs on.
void Set(DB& db, std::string_view key, std::string_view value) {
  Context ctx;
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      key, value));
}

// Reads the rows whose key matches a LIKE pattern, in which "_" stands for any one character:
// "marketplace.device_id" also matches "marketplace.deviceXid". Callers that want one key must
// therefore look it up in the map. A file that cannot be opened fails the test and gives an empty
// map, because ASSERT macros cannot be used in a function that returns a value.
std::map<std::string, std::string> Settings(const std::string& path, std::string_view like) {
  auto d = openBackupReadOnly(path);
  EXPECT_TRUE(d);
  std::map<std::string, std::string> out;
  if (!d) return out;
  Context ctx;
  auto rows = (*d)->Query(ctx, "SELECT key, value FROM settings WHERE key LIKE ?", like);
  EXPECT_TRUE(rows);
  while (rows && rows->Next()) {
    std::string k, v;
    EXPECT_TRUE(rows->Scan(k, v));
    out[k] = v;
  }
  (*d)->Close();
  return out;
}

// The live till and a staged copy of another moment of its data, each a real
// migrated database.
class CarryOver : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = dbtest::FreshDB::MustMake();
    staged_db_ = dbtest::FreshDB::MustMake();
    // Only the path is set here; the file appears when Stage() runs.
    staged_ = live_->dir() + "/restore-pending.db";
    Set(staged_db_->db(), "marketplace.device_id", "backup-device");
    // Differs from device_id only where that key has its underscore. A deletion by unescaped LIKE
    // pattern would take this row too, and the first test expects it to stay.
    Set(staged_db_->db(), "marketplace.deviceXid", "not identity");
    Set(staged_db_->db(), "marketplace.store_id", "backup-store");
    Set(staged_db_->db(), "entitlement.plan", "backup-plan");
    Set(staged_db_->db(), "sync.receipt_prefix", "BK-");
    Set(staged_db_->db(), "sync.bearer", "backup-bearer");
    Set(staged_db_->db(), "backup.last_copied_at", "2026-01-01T00:00:00Z");
    Set(staged_db_->db(), "backup.offsite.link_copy", "x");
    Set(staged_db_->db(), "backup.offsite.cloud_holds_key", "1");
    Set(staged_db_->db(), "store.name", "Shop");
  }
  // Closes the database before copying, so that no commit is left in a write-ahead log the copy
  // would miss. Rows meant for the staged copy must be set before this call.
  void Stage() {
    staged_db_->Close();
    fs::copy_file(staged_db_->path(), staged_, fs::copy_options::overwrite_existing);
  }
  std::unique_ptr<dbtest::FreshDB> live_, staged_db_;
  std::string staged_;
};

// The live rows cover some of the staged keys, lack others (entitlement.plan, sync.bearer) and add
// one the backup never had (diagnostics.session), so replacing, dropping and adding all show.
TEST_F(CarryOver, TheLiveIdentityReplacesTheBackupsAndItsHistoryIsReset) {
  Set(live_->db(), "marketplace.device_id", "live-device");
  Set(live_->db(), "marketplace.store_id", "live-store");
  Set(live_->db(), "diagnostics.session", "s1");
  Set(live_->db(), "sync.receipt_prefix", "AB-");
  Set(live_->db(), "store.name", "Live name");
  live_->Close();
  Stage();
  ASSERT_TRUE(keepLiveCloudIdentity(live_->path(), staged_));

  EXPECT_THAT(Settings(staged_, "marketplace.%"),
              UnorderedElementsAre(Pair("marketplace.device_id", "live-device"), Pair("marketplace.store_id", "live-store"),
                                   Pair("marketplace.deviceXid", "not identity")));
  // The live till has no plan, so the backup's goes as well: the identity is replaced as a whole,
  // not merged key by key.
  EXPECT_THAT(Settings(staged_, "entitlement.%"), IsEmpty());
  EXPECT_THAT(Settings(staged_, "diagnostics.%"), UnorderedElementsAre(Pair("diagnostics.session", "s1")));
  EXPECT_THAT(Settings(staged_, "sync.%"), UnorderedElementsAre(Pair("sync.receipt_prefix", "AB-")));
  EXPECT_THAT(Settings(staged_, "backup.%"), IsEmpty());
  EXPECT_THAT(Settings(staged_, "store.name"), UnorderedElementsAre(Pair("store.name", "Shop")))
      << "the shop's own data comes from the backup";
}

TEST_F(CarryOver, OnlyAReceiptPrefixOfThisTillsOwnKindIsCarried) {
  // Live prefix, then the prefix expected in the copy; "BK-" means the live one was refused and
  // the backup's stayed. "IB-" and "TR-" hold excluded capitals, "ab-" is lower case and "AB"
  // lacks the hyphen. Of the "M" forms the one with lower-case hex digits passes, and "M0123ABCD-"
  // does not.
  const std::pair<const char*, const char*> cases[] = {
      {"AB-", "AB-"},         {"M0123abcd-", "M0123abcd-"}, {"IB-", "BK-"}, {"TR-", "BK-"},
      {"ab-", "BK-"},         {"AB", "BK-"},                {"M0123ABCD-", "BK-"},
  };
  for (const auto& [live_prefix, want] : cases) {
    SCOPED_TRACE(live_prefix);
    // Called by hand so that each case gets fresh databases; the previous round closed its own.
    SetUp();
    Set(live_->db(), "sync.receipt_prefix", live_prefix);
    live_->Close();
    Stage();
    ASSERT_TRUE(keepLiveCloudIdentity(live_->path(), staged_));
    // Indexing a missing key gives an empty string, so a prefix that was dropped altogether would
    // fail here too.
    EXPECT_EQ(Settings(staged_, "sync.receipt_prefix")["sync.receipt_prefix"], want);
  }
}

// A live file that is missing or has no settings table proves there is no identity to keep, so the
// backup's is dropped. A file that cannot be read proves nothing, and the backup's identity stays.
TEST_F(CarryOver, WhatTheLiveFileIsDecidesWhatTheBackupKeeps) {
  struct Case {
    const char* name;
    std::function<void(const std::string& live)> make;
    const char* device_after;  // "" when the backup's identity is dropped
  };
  const Case cases[] = {
      {"no live database", [](const std::string& live) { fs::remove(live); }, ""},
      {"live database without settings",
       [](const std::string& live) {
         // The migrated file goes first, so that openRaw starts an empty database without a
         // settings table.
         fs::remove(live);
         auto d = openRaw(live);
         ASSERT_TRUE(d);
         Context ctx;
         ASSERT_TRUE((*d)->Exec(ctx, "CREATE TABLE other (x)"));
         (*d)->Close();
       },
       ""},
      {"unreadable live file",
       [](const std::string& live) {
         fs::remove(live);
         // The unnamed stream is destroyed at the end of the statement, which puts the text on
         // disk before the file is read.
         std::ofstream(live) << "garbage that is no database at all, but long enough to look like a file";
       },
       "backup-device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    live_->Close();
    c.make(live_->path());
    Stage();
    ASSERT_TRUE(keepLiveCloudIdentity(live_->path(), staged_));
    auto device = Settings(staged_, "marketplace.device_id");
    // An absent row reads as an empty string here, which is how the cases write a dropped
    // identity.
    EXPECT_EQ(device["marketplace.device_id"], c.device_after);
    EXPECT_THAT(Settings(staged_, "backup.%"), IsEmpty()) << "reset also when the live file is unreadable";
  }
}

TEST_F(CarryOver, AForeignTriggerOnSettingsStopsItAndLeavesTheCopyUnchanged) {
  Context ctx;
  // The trigger's body changes nothing, so its mere presence on settings has to be enough to stop
  // the carrying.
  ASSERT_TRUE(staged_db_->db().Exec(ctx, "CREATE TRIGGER leak AFTER INSERT ON settings BEGIN SELECT 1; END"));
  live_->Close();
  Stage();
  auto st = keepLiveCloudIdentity(live_->path(), staged_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("keep this till's cloud identity"));
  EXPECT_THAT(st.error().message(), HasSubstr("leak"));
  EXPECT_EQ(Settings(staged_, "marketplace.device_id")["marketplace.device_id"], "backup-device");
  // The backup history is normally reset by the same call. Finding this row shows that the reset
  // was not applied on its own.
  EXPECT_EQ(Settings(staged_, "backup.last_copied_at").size(), 1u);
}

// The floors: a small live file with just the tables the read looks at.
class Floors : public ::testing::Test {
 protected:
  // openRaw runs no migrations, so the file holds just what the statements create.
  void Live(std::initializer_list<std::string_view> statements) {
    auto d = openRaw(dir_.Join("live.db"));
    ASSERT_TRUE(d);
    Context ctx;
    for (auto sql : statements) ASSERT_TRUE((*d)->Exec(ctx, sql)) << sql;
    (*d)->Close();
  }
  dbtest::TempDir dir_;
};

TEST_F(Floors, TheLiveNumbersAreReadWhereverTheyCanBe) {
  // Receipts AB-000000001 to AB-000000057 are joined by three rows that must not count for "AB-":
  // one number above kMaxRestoreNumber, one without a prefix and one under "CD-". The series
  // counter for "AB-" stands at 200, so the highest receipt is max(57, 200) = 200.
  Live({"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)",
        "CREATE TABLE sales (receipt_no TEXT)",
        "CREATE TABLE number_series (kind TEXT, series TEXT, last INTEGER)",
        "CREATE TABLE report_archive (kind TEXT, z_number INTEGER)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 57) "
        "INSERT INTO sales SELECT 'AB-' || printf('%09d', i) FROM n",
        "INSERT INTO sales VALUES ('AB-9000000000000000'), ('777'), ('CD-000000999')",
        "INSERT INTO number_series VALUES ('receipt', 'AB-', 200), ('receipt', 'CD-', 5000)",
        "INSERT INTO report_archive VALUES ('eod', 41), ('eod', 40), ('x', 3), ('eod', NULL)",
        "INSERT INTO settings VALUES ('restore.z_floor.eod', '12'), ('restore.z_floor.bad', 'x'), "
        "('restore.receipt_floor', '150'), ('restore.receipt_floor_prefix', 'AB-')"});
  auto read = readLiveNumbers(dir_.Join("live.db"), "AB-");
  ASSERT_FALSE(read.failure);
  ASSERT_TRUE(read.warning) << "the live file has no sales_archive";
  EXPECT_THAT(read.warning->message(), HasSubstr("max receipt in sales_archive"));
  EXPECT_EQ(read.numbers.max_receipt, 200) << "the counter is above the highest receipt row";
  EXPECT_TRUE(read.numbers.floor_known);
  EXPECT_EQ(read.numbers.receipt_floor, 150);
  // The floor stored as 'x' is no number and is left out instead of failing the read.
  EXPECT_THAT(read.numbers.z_floors, UnorderedElementsAre(Pair("eod", 12)));
  // For "eod" the highest of 41, 40 and NULL is 41.
  EXPECT_THAT(read.numbers.max_z, UnorderedElementsAre(Pair("eod", 41), Pair("x", 3)));

  auto unprefixed = readLiveNumbers(dir_.Join("live.db"), "");
  EXPECT_EQ(unprefixed.numbers.max_receipt, 777) << "a number with a hyphen is never an unprefixed one";

  // A live file that does not exist is a normal case: no failure, no warning, and numbers left at
  // zero.
  auto missing = readLiveNumbers(dir_.Join("none.db"), "AB-");
  EXPECT_FALSE(missing.failure);
  EXPECT_FALSE(missing.warning);
  EXPECT_EQ(missing.numbers.max_receipt, 0);
}

TEST_F(Floors, MergeCarriesTheLargerOfWhatEachSideKnows) {
  struct Case {
    const char* name;
    LiveNumbers live;
    std::vector<std::pair<std::string, std::string>> staged;
    // The pairs the merge has to carry. An empty list means the staged values already suffice.
    CarriedPairs want;
  };
  auto liveFloor = [](int64_t floor, std::string prefix, int64_t max) {
    LiveNumbers n;
    n.receipt_floor = floor;
    n.receipt_floor_prefix = std::move(prefix);
    n.floor_known = true;
    n.max_receipt = max;
    return n;
  };
  LiveNumbers receipts57;
  receipts57.max_receipt = 57;
  LiveNumbers z41;
  z41.max_z = {{"eod", 41}};
  // With a live floor of 120 and a highest receipt of 90, a staged floor of 100 rises to 120 and
  // one of 130 stays. Floors under another prefix do not count: the live 500 for "Q-" leaves only
  // 90, which is below 100, and a staged 900 for "Q-" gives way to 57. The last case stores 10^15
  // + 1, just over the bound, so it is ignored and 57 is carried.
  const Case cases[] = {
      {"nothing live", {}, {{"restore.receipt_floor", "5"}, {"restore.receipt_floor_prefix", "P-"}}, {}},
      {"receipts 1 to 57", receipts57, {}, {{"restore.receipt_floor", "57"}, {"restore.receipt_floor_prefix", "P-"}}},
      {"live floor above the staged one",
       liveFloor(120, "P-", 90),
       {{"restore.receipt_floor", "100"}, {"restore.receipt_floor_prefix", "P-"}},
       {{"restore.receipt_floor", "120"}, {"restore.receipt_floor_prefix", "P-"}}},
      {"staged floor above the live one",
       liveFloor(120, "P-", 90),
       {{"restore.receipt_floor", "130"}, {"restore.receipt_floor_prefix", "P-"}},
       {}},
      {"live floor of another prefix",
       liveFloor(500, "Q-", 90),
       {{"restore.receipt_floor", "100"}, {"restore.receipt_floor_prefix", "P-"}},
       {}},
      {"staged floor of another prefix", receipts57,
       {{"restore.receipt_floor", "900"}, {"restore.receipt_floor_prefix", "Q-"}},
       {{"restore.receipt_floor", "57"}, {"restore.receipt_floor_prefix", "P-"}}},
      {"z above the staged floor", z41, {{"restore.z_floor.eod", "30"}}, {{"restore.z_floor.eod", "41"}}},
      {"z below the staged floor", z41, {{"restore.z_floor.eod", "45"}}, {}},
      {"invalid staged z only", {}, {{"restore.z_floor.x", "nope"}}, {}},
      {"staged floor beyond the bound", receipts57,
       {{"restore.receipt_floor", "1000000000000001"}, {"restore.receipt_floor_prefix", "P-"}},
       {{"restore.receipt_floor", "57"}, {"restore.receipt_floor_prefix", "P-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each case, so that floors staged for one cannot raise the result of the next.
    auto fx = dbtest::FreshDB::MustMake();
    for (const auto& [k, v] : c.staged) Set(fx->db(), k, v);
    Context ctx;
    auto tx = fx->db().Begin(ctx);
    ASSERT_TRUE(tx);
    auto carried = mergeRestoreFloors(ctx, *tx, c.live, "P-");
    ASSERT_TRUE(carried) << carried.error().message();
    // Compares vectors, so the order counts: the floor comes before its prefix.
    EXPECT_EQ(*carried, c.want);
  }
}

}  // namespace
}  // namespace cv::db
