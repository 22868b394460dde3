/*
 * Checks the number jump against a real test database: each test seeds sales, archived reports and
 * settings by SQL, runs the jump at a fixed time and compares the returned struct, the stored
 * settings and the audit log. The worked examples run the arithmetic case by case, each on a new
 * database. The other tests cover the stored marker and its clearing, a repeated token, and a
 * write that fails halfway. The expected days depend on the fixed jump time, so moving that time
 * changes most expected numbers.
 */
#include "internal/sales/restore_jump.h"

#include <gmock/gmock.h>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"
#include "internal/sales/sales_repo.h"
#include "tests/support/times.h"

namespace cv::sales {
namespace {

using ::testing::HasSubstr;

using testsupport::At;

constexpr std::string_view kJumpAt = "2026-03-15T12:00:00Z";

// The helpers are public because the setup lambdas reach them through a RestoreJumps reference
// from inside a test class derived from it, where protected members would not be accessible. Exec
// is republished for the same reason.
class RestoreJumps : public dbtest::StoreTest {
 protected:
  // The busiest day is a local calendar day: pin the zone.
  static void SetUpTestSuite() {
    // tzset must follow setenv for the C library to take up the new zone; in another zone, sales
    // near midnight could fall on a different local day and change the peak.
    setenv("TZ", "UTC", 1);
    tzset();
  }

 public:
  using dbtest::StoreTest::Exec;
  // Replaces an existing key, so a test can set the same setting again. A failed ASSERT in a
  // helper leaves only the helper; the test body goes on.
  void Setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(DB().Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value));
  }
  // count sales numbered prefix + first … on one day, the last made at `last_at`.
  void Sales(std::string_view prefix, int64_t first, int64_t count, std::string_view last_at) {
    // Row i gets number first + i and a time count - 1 - i seconds before last_at: 71 and 80 give
    // numbers 71 to 150, the first made 79 seconds before the last. count must be at least 1,
    // because the recursion's starting row is produced regardless. To stay on one day, last_at
    // must lie at least count - 1 seconds after midnight.
    ASSERT_TRUE(DB().Exec(ctx_,
                          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?3) "
                          "INSERT INTO sales (id, receipt_no, subtotal, total, created_at) "
                          "SELECT 's' || ?1 || (?2 + i), ?1 || printf('%09d', ?2 + i), 1, 1, "
                          "strftime('%Y-%m-%dT%H:%M:%SZ', ?4, '-' || (?3 - 1 - i) || ' seconds') FROM n",
                          prefix, first, count, last_at));
  }
  void Report(std::string_view kind, int64_t z, std::string_view at) {
    ASSERT_TRUE(DB().Exec(ctx_,
                          "INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number) "
                          "VALUES (?1 || ?2, ?1, ?1 || ?2, '{}', ?3, ?2)",
                          kind, z, at));
  }
  // The key is spliced into the SQL text, so it must not contain a single quote. A missing key
  // reads as "(no row)", which differs from a stored empty value.
  std::string S(std::string_view key) { return Text(fmt::format("SELECT value FROM settings WHERE key = '{}'", key)); }
};

TEST_F(RestoreJumps, WorkedExamples) {
  struct Case {
    std::string name;
    std::function<void(RestoreJumps&)> setup;
    int64_t days, peak, receipt_from, receipt_floor;
    std::string last_receipt, next_receipt;
    int64_t last_z, next_z;
    std::map<std::string, int64_t> z_from, z_floor;
    // Set where the seeded counter is far above the new floor, so the next receipt number would
    // not be the marker's NextReceipt.
    bool counter_continues = false;  // the stored receipt counter stays above the floor
  } cases[] = {
      {"prefix 2-, 30 hours since the last sale, 80 on the busiest day",
       [](RestoreJumps& t) {
         t.Setting("sync.receipt_prefix", "2-");
         // The last sale is 30 hours before the jump: two started days plus one give 3. The
         // highest number is 150, and 150 + 10000 rounded up to a full thousand is the floor
         // 11000.
         t.Sales("2-", 71, 80, "2026-03-14T06:00:00Z");
         // Neither the 500 sales of that day nor their numbers count: the peak stays 80 and the
         // base 150.
         t.Sales("3-", 1, 500, "2026-03-14T05:00:00Z");  // another till's lane
         // The Z floor is the last Z plus the days, 41 + 3 = 44, so the next report is 45.
         t.Report("eod", 41, "2026-03-13 22:00:00");
       },
       3, 80, 150, 11000, "2-000000150", "2-000011001", 41, 45, {{"eod", 41}}, {{"eod", 44}}},
      {"a busy till: the margin follows the busiest day",
       [](RestoreJumps& t) {
         t.Sales("", 1, 3000, "2026-03-15T11:00:00Z");
         // The counter is ahead of the highest receipt, 3000, and becomes the base. The expected
         // floor lies 12000 above it, which is twice 2 days of 3000 sales.
         t.Exec("INSERT INTO number_series (kind, series, last) VALUES ('receipt', '', 5000)");
       },
       2, 3000, 5000, 17000, "000005000", "000017001", 0, 3, {{"eod", 0}}, {{"eod", 2}}},
      {"a till with nothing", [](RestoreJumps&) {}, 1, 0, 0, 10000, "", "000010001", 0, 2, {{"eod", 0}},
       {{"eod", 1}}},
      {"a floor of another prefix does not raise the base",
       [](RestoreJumps& t) {
         t.Setting("sync.receipt_prefix", "2-");
         t.Setting("restore.receipt_floor_prefix", "3-");
         t.Setting("restore.receipt_floor", "90000");
       },
       1, 0, 0, 10000, "", "2-000010001", 0, 2, {{"eod", 0}}, {{"eod", 1}}},
      {"a floor of the same prefix above the receipts does",
       [](RestoreJumps& t) {
         t.Setting("restore.receipt_floor_prefix", "");
         // The leading space checks that the stored number is still read. ReceiptFrom stays at 10,
         // the highest receipt, while the marker and the new floor start from 90000: 90000 + 10000
         // = 100000.
         t.Setting("restore.receipt_floor", " 90000");
         t.Sales("", 1, 10, "2026-03-15T11:00:00Z");
       },
       2, 10, 10, 100000, "000090000", "000100001", 0, 3, {{"eod", 0}}, {{"eod", 2}}},
      {"a counter beyond any receipt is no base",
       [](RestoreJumps& t) {
         t.Exec("INSERT INTO number_series (kind, series, last) VALUES ('receipt', '', 2000000000000000)");
       },
       1, 0, 0, 10000, "", "000010001", 0, 2, {{"eod", 0}}, {{"eod", 1}}, true},
      {"every report kind with Z numbers gets its floor; an earlier Z floor raises the base",
       [](RestoreJumps& t) {
         t.Report("eod", 7, "2026-03-14 22:00:00");
         t.Report("x_shift", 12, "2026-03-14 21:00:00");
         // ZFrom still shows the archived 7, but the floor starts from 20: 20 + 2 days = 22, next
         // 23. The days come from the report made 14 hours before the jump, as there are no sales.
         t.Setting("restore.z_floor.eod", "20");
       },
       2, 0, 0, 10000, "", "000010001", 20, 23, {{"eod", 7}, {"x_shift", 12}}, {{"eod", 22}, {"x_shift", 14}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = dbtest::FreshDB::MustMake();
    // Without a database of its own, a later case would find "tok-1" already applied and would
    // inherit the earlier rows. The previous database is released when fx leaves scope.
    std::swap(fx_, fx);
    c.setup(*this);
    auto j = RestoreJumpRepo().JumpNumbersAfterRestore(ctx_, DB(), At(kJumpAt), "tok-1");
    ASSERT_TRUE(j) << j.error();
    EXPECT_FALSE(j->AlreadyApplied);
    EXPECT_EQ(j->Days, c.days);
    EXPECT_EQ(j->PeakPerDay, c.peak);
    EXPECT_EQ(j->ReceiptFrom, c.receipt_from);
    EXPECT_EQ(j->ReceiptFloor, c.receipt_floor);
    EXPECT_EQ(j->Marker.LastReceipt, c.last_receipt);
    EXPECT_EQ(j->Marker.NextReceipt, c.next_receipt);
    EXPECT_EQ(j->Marker.LastZ, c.last_z);
    EXPECT_EQ(j->Marker.NextZ, c.next_z);
    EXPECT_EQ(j->ZFrom, c.z_from);
    EXPECT_EQ(j->ZFloor, c.z_floor);
    EXPECT_EQ(S("restore.receipt_floor"), std::to_string(c.receipt_floor));
    for (const auto& [kind, floor] : c.z_floor) EXPECT_EQ(S("restore.z_floor." + kind), std::to_string(floor));
    EXPECT_EQ(S("restore.jump_token"), "tok-1");
    if (c.counter_continues) continue;
    // The next receipt continues above the floor.
    auto next = SalesRepo().NextReceiptNo(ctx_, DB());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, c.next_receipt);
  }
}

TEST_F(RestoreJumps, MarkerAndAuditRow) {
  Setting("sync.receipt_prefix", "2-");
  Sales("2-", 1, 3, "2026-03-14T06:00:00Z");
  auto j = RestoreJumpRepo().JumpNumbersAfterRestore(ctx_, DB(), At(kJumpAt), "");
  ASSERT_TRUE(j) << j.error();
  // Compares the exact text, so key order and number formatting are part of the check. The Z
  // values come from no reports and 3 days: floor 3, next 4.
  EXPECT_EQ(S("restore.marker"),
            R"({"restored_at":"2026-03-15T12:00:00Z","last_activity_at":"2026-03-14T06:00:00Z",)"
            R"("receipt_prefix":"2-","last_receipt":"2-000000003","next_receipt":"2-000011001","last_z":0,"next_z":4})");
  EXPECT_EQ(S("restore.jump_token"), "(no row)") << "an empty token is not recorded";
  EXPECT_EQ(Text("SELECT actor_id || ' ' || entity_type || ' ' || entity_id || ' ' || action || ' ' || created_at "
                 "FROM audit_log"),
            "system backup restore restore_numbers_jumped 2026-03-15T12:00:00Z");
  EXPECT_EQ(Text("SELECT data_json FROM audit_log"),
            R"({"marker":{"restored_at":"2026-03-15T12:00:00Z","last_activity_at":"2026-03-14T06:00:00Z",)"
            R"("receipt_prefix":"2-","last_receipt":"2-000000003","next_receipt":"2-000011001","last_z":0,"next_z":4},)"
            R"("days":3,"peak_per_day":3,"receipt_from":3,"receipt_floor":11000,"z_from":{"eod":0},"z_floor":{"eod":3}})");

  RestoreJumpRepo repo;
  auto m = repo.PendingRestoreMarker(ctx_, DB());
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ(**m, j->Marker);
  ASSERT_TRUE(repo.ClearRestoreMarker(ctx_, DB()));
  ASSERT_TRUE(repo.ClearRestoreMarker(ctx_, DB())) << "clearing twice is no error";
  m = repo.PendingRestoreMarker(ctx_, DB());
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->has_value());

  // A marker that is present but has a number where text belongs must give an error, not read as
  // if no marker were pending.
  Setting("restore.marker", R"({"restored_at":1})");
  m = repo.PendingRestoreMarker(ctx_, DB());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("pending restore marker: decode: "));
}

TEST_F(RestoreJumps, SameTokenTwiceChangesNothing) {
  RestoreJumpRepo repo;
  ASSERT_TRUE(repo.JumpNumbersAfterRestore(ctx_, DB(), At(kJumpAt), "tok-1"));
  auto token = repo.AppliedRestoreJumpToken(ctx_, DB());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "tok-1");
  // Including updated_at also catches a row rewritten with the same value at another time. The
  // repeat runs five days later, so a fresh calculation would see more days.
  std::string before = Text("SELECT group_concat(key || '=' || value || '@' || updated_at, ';') FROM settings");
  auto again = repo.JumpNumbersAfterRestore(ctx_, DB(), At("2026-03-20T12:00:00Z"), "tok-1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->AlreadyApplied);
  EXPECT_EQ(Text("SELECT group_concat(key || '=' || value || '@' || updated_at, ';') FROM settings"), before);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'restore_numbers_jumped'"), 1);
  auto other = repo.JumpNumbersAfterRestore(ctx_, DB(), At("2026-03-20T12:00:00Z"), "tok-2");
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(other->AlreadyApplied);
  // No receipts exist, so the base is the first floor: 10000 + 10000.
  EXPECT_EQ(S("restore.receipt_floor"), "20000") << "a second restore jumps from the first one's floor";
}

TEST_F(RestoreJumps, FailedMarkerWriteLeavesNothing) {
  // Only the insert of the marker row fails; other settings can still be written. The empty tables
  // checked below therefore show that the whole jump was rolled back.
  Exec("CREATE TRIGGER no_marker BEFORE INSERT ON settings WHEN NEW.key = 'restore.marker' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto j = RestoreJumpRepo().JumpNumbersAfterRestore(ctx_, DB(), At(kJumpAt), "tok-1");
  ASSERT_FALSE(j);
  EXPECT_THAT(j.error().message(), HasSubstr("restore jump: save marker: "));
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key LIKE 'restore.%'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 0);
  auto token = RestoreJumpRepo().AppliedRestoreJumpToken(ctx_, DB());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "");
}

}  // namespace
}  // namespace cv::sales
