/*
 * Checks the rule table, the schedule, the sweep and the size cap, the last two against real files
 * in a temporary folder. Backups creates files of chosen size and modification time, the code
 * under test prunes the folder, and the tests compare the reported Results with the names left on
 * disk. Where a sweep depends on file ages, the ages and the sweep's clock come from one captured
 * time, so a slow run does not change the outcome.
 */
#include "internal/housekeeping/sweep.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/housekeeping/retention.h"
#include "internal/housekeeping/schedule.h"
#include "tests/support/files.h"

namespace cv::housekeeping {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr int64_t kGB = 1'000'000'000;

// A data folder whose backups are sparse files of a chosen size and age.
class Backups {
 public:
  Backups() { fs::create_directories(dir_ / "backups"); }
  std::string db_path() const { return dir_ / "corvane-pos.db"; }
  std::string dir() const { return dir_.path(); }

  // A failing ASSERT leaves only this method; the calling test records the failure and runs on.
  void Put(const std::string& name, Time mtime, int64_t size = 1) const {
    std::string p = dir_ / ("backups/" + name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so a 50 GB backup takes next to no space on a file
    // system with sparse files.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    // Cuts the time to whole seconds, so a file may be just under a second older than asked. The
    // ages used below stay hours away from the limits they are tested against.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // Backups named "corvane-pos-<n>.db", n hours old for n = 1..count.
  void PutHourly(int count, Time now, int64_t size) const {
    // The two-digit number makes name order equal age order, newest first, for counts up to 99.
    for (int n = 1; n <= count; ++n) Put(fmt::format("corvane-pos-{:02}.db", n), now - std::chrono::hours(n), size);
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "backups")) out.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testsupport::TempDir dir_{"housekeeping"};
};

TEST(Retention, TwelveRulesWithTheirNumbers) {
  auto rules = Retention();
  ASSERT_EQ(rules.size(), 12u);
  EXPECT_EQ(rules[0].Kind, "backups");
  EXPECT_EQ(rules[0].Policy,
            "the last 7 days (setting backup.retention_days), pruned after every new backup, never the newest; "
            "together at most 25% of the free space they could release; newest 3 below the low-disk floor (never "
            "fewer than 3)");
  std::vector<std::string> kinds;
  for (const auto& r : rules) kinds.push_back(r.Kind);
  EXPECT_THAT(kinds, ElementsAre("backups", "pre_restore_copies", "unsent_bug_reports", "update_downloads", "logs",
                                 "diagnostics_spool", "staged_uploads", "sync_aggregate_upload_ledger",
                                 "sync_held_order_tombstones", "sync_asset_ledger", "sync_admin_version",
                                 "sync_quarantined_sales"));
  EXPECT_EQ(rules[4].Policy, "5 files × 5 MB, oldest dropped");
}

TEST(CapBackups, KeepsAQuarterOfTheSpaceButNeverFewerThanThree) {
  Time now = clock::Now();
  struct Case {
    std::string label;
    int count;
    int64_t size;
    uint64_t free;
    int removed;
  } cases[] = {
      {"three large backups on a full disk", 3, 50 * kGB, 1, 0},
      {"ten of 1 GB with 20 GB free: cap 7.5 GB", 10, kGB, 20 * kGB, 3},
      {"all fit", 10, kGB, 1000 * kGB, 0},
      {"four on a full disk: the fourth goes", 4, kGB, 1, 1},
  };
  // Three backups of 50 GB on a full disk have a cap of 37.5 GB, which the first alone exceeds,
  // yet all stay because of the minimum of three. Four of 1 GB have a cap of 1 GB, so the fourth
  // goes.
  for (const auto& c : cases) {
    // Each case gets a fresh folder, since files left by one would count towards the total of the
    // next.
    Backups b;
    b.PutHourly(c.count, now, c.size);
    Result r = CapBackups(b.db_path(), c.free);
    EXPECT_EQ(r.Kind, "backups");
    EXPECT_FALSE(r.Err) << c.label;
    EXPECT_EQ(r.Removed, c.removed) << c.label;
    EXPECT_EQ(r.Freed, c.removed * c.size) << c.label;
    EXPECT_EQ(static_cast<int>(b.Left().size()), c.count - c.removed) << c.label;
    // The last name left must be that of the oldest backup kept. With three of ten removed it is
    // 07, which proves that the oldest went and not just any three.
    if (c.removed > 0) {
      EXPECT_EQ(b.Left().back(), fmt::format("corvane-pos-{:02}.db", c.count - c.removed)) << c.label;
    }
  }
}

// Two runs share one folder: the first has age limits and pruners that record their calls, the
// second has the backup limits off and a shorter statutory floor. The second starts from what the
// first left.
TEST(RunWith, AgesCountsAndTheOtherKinds) {
  Backups b;
  Time now = clock::Now();
  b.Put("corvane-pos-new.db", now - 1h, 5);
  b.Put("corvane-pos-old.db", now - 30h, 7);
  b.Put("corvane-pos-older.db", now - 50h, 11);
  b.Put("pre-restore-x.db", now - 24h * 40, 13);

  std::vector<std::string> calls;
  auto pruner = [&](std::string kind, Pruned answer) {
    // Copies kind and answer, which are parameters of the outer lambda and gone by the time the
    // pruner runs. The list of calls is shared by reference so that all three pruners append to it
    // in order.
    return [&calls, kind, answer, now](Time cutoff) {
      calls.push_back(fmt::format("{} {}h", kind, std::chrono::duration_cast<std::chrono::hours>(now - cutoff).count()));
      return answer;
    };
  };
  Pruners pruners{.IssueReports = pruner("reports", {.Removed = 2, .Freed = 100}),
                  .UpdateDownloads = pruner("updates", {.Err = Error("updates: list: denied")}),
                  .StagedUploads = pruner("staged", {})};

  // A maximum age of 12 hours rounds to one day.
  auto results = RunWith(b.db_path(), now, 24h * 3650,
                         {.BackupMaxAge = 12h, .PreRestoreKeep = 1, .PreRestoreKeepAge = 24h,
                          .IssueReportMaxAge = 24h * 7, .UpdateDownloadMaxAge = 24h},
                         pruners);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].Kind, "backups");
  // With the limit at one day the 1-hour backup stays and those of 30 and 50 hours go, which frees
  // 7 + 11 = 18 bytes.
  EXPECT_EQ(results[0].Removed, 2);
  EXPECT_EQ(results[0].Freed, 18);
  EXPECT_EQ(results[1].Kind, "pre_restore_copies");
  // The copy is 40 days old and past the 24-hour limit, but the floor of 3650 days outweighs that.
  EXPECT_EQ(results[1].Removed, 0) << "inside the statutory floor";
  EXPECT_EQ(results[2].Kind, "unsent_bug_reports");
  EXPECT_EQ(results[2].Removed, 2);
  EXPECT_EQ(results[2].Freed, 100);
  EXPECT_EQ(results[3].Kind, "update_downloads");
  ASSERT_TRUE(results[3].Err);
  EXPECT_EQ(results[3].Err->message(), "updates: list: denied");
  EXPECT_EQ(results[4].Kind, "staged_uploads");
  // The staged pruner ran although the updates one had failed. Its 24 hours come from
  // kStagedUploadMaxAge, as Limits has no field for it.
  EXPECT_THAT(calls, ElementsAre("reports 168h", "updates 24h", "staged 24h"));
  EXPECT_THAT(b.Left(), ElementsAre("corvane-pos-new.db", "pre-restore-x.db"));

  // Without backup limits no backup goes; a floor of 30 days lets the old copy go.
  b.Put("corvane-pos-old.db", now - 300h);
  // As the only copy it is within the count of 1, so it goes by age: 40 days is past both the 24
  // hours and the 30-day floor.
  results = RunWith(b.db_path(), now, 24h * 30, {.PreRestoreKeep = 1, .PreRestoreKeepAge = 24h});
  EXPECT_EQ(results[0].Removed, 0);
  EXPECT_EQ(results[1].Removed, 1);
  EXPECT_EQ(results[1].Freed, 13);
  EXPECT_THAT(b.Left(), ElementsAre("corvane-pos-new.db", "corvane-pos-old.db"));
}

TEST(RunWith, LowDiskCountKeepsTheNewestThree) {
  Backups b;
  Time now = clock::Now();
  b.PutHourly(6, now, 3);
  // With no age limit set only the count acts: 04, 05 and 06 go, three files of 3 bytes each.
  auto results = RunWith(b.db_path(), now, 24h, {.BackupKeep = 3});
  EXPECT_EQ(results[0].Removed, 3);
  EXPECT_EQ(results[0].Freed, 9);
  EXPECT_THAT(b.Left(), ElementsAre("corvane-pos-01.db", "corvane-pos-02.db", "corvane-pos-03.db"));
}

TEST(RunWith, ABackupListingFailureLeavesTheOtherKinds) {
  testsupport::TempDir dir;
  // The temporary stream closes at the end of this statement, so the plain file is in place before
  // the sweep tries to list it as a folder.
  std::ofstream(dir / "backups") << "a file where the folder belongs";
  int staged = 0;
  auto results = RunWith(dir / "corvane-pos.db", clock::Now(), 24h, {.BackupMaxAge = 24h},
                         {.StagedUploads = [&](Time) {
                           ++staged;
                           return Pruned{};
                         }});
  ASSERT_EQ(results.size(), 5u);
  ASSERT_TRUE(results[0].Err);
  EXPECT_THAT(results[0].Err->message(), ::testing::StartsWith("backup dir: "));
  // The pre-restore limits are zero in this run and the error still comes back, so that prune
  // reads the folder even with its limits off.
  EXPECT_TRUE(results[1].Err) << "pre-restore copies live in the same folder";
  EXPECT_EQ(staged, 1);
  EXPECT_FALSE(results[4].Err);
}

TEST(Schedule, DueOnceADay) {
  Schedule s;
  Time t = clock::Now();
  EXPECT_TRUE(s.Due(t)) << "none ran yet";
  s.Ran(t);
  // The limit is inclusive: one minute short of 24 hours is not yet due, 24 hours sharp is.
  EXPECT_FALSE(s.Due(t + 23h + 59min));
  EXPECT_TRUE(s.Due(t + 24h));
}

}  // namespace
}  // namespace cv::housekeeping
