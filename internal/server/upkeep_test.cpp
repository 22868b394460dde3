/*
 * Runs Upkeep against a real database and real files in a temporary folder, then judges it by the
 * backups left on disk, the problems left open and the lines logged. Till supplies the folder,
 * backups of chosen ages and the replaceable dependencies, whose results the tests change between
 * runs through its fields. The clock is pinned, so hours and days pass by advancing the pin or by
 * passing a later time to Run. Remembered problems and the temporary-folder hook are shared by the
 * whole process, so Till resets or restores them at both ends.
 */
#include "internal/server/upkeep.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/server/capture_test.h"
#include "internal/settings/settings_repo.h"
#include "internal/stagedupload/stagedupload.h"

namespace cv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// A till's data folder with a real database, its backups at chosen ages, a
// pinned clock and a disk whose free space the test sets.
class Till {
 public:
  Till() {
    logging::ResetProblemsForTest();
    // The sweep's staged-upload prune looks in a temporary folder of the test's own.
    fs::create_directories(temp());
    // Kept so that the destructor can put it back: the replacement captures this and must not be
    // called once the Till is gone.
    saved_temp_dir_ = stagedupload::TempDir;
    stagedupload::TempDir = [this] { return temp(); };
    fs::create_directories(fx_->dir() + "/backups");
    // The template of every backup put on disk: a real copy with its (empty)
    // picture table, so the photo check reads it as a good backup.
    auto made = db::SnapshotWithAssets(fx_->db(), fx_->path(), photos());
    EXPECT_FALSE(made.err);
    template_ = fx_->dir() + "/template.db";
    // Moving it out of the backups folder leaves that folder empty, so a new Till counts as one
    // that has no backup yet.
    fs::rename(made.path, template_);
  }
  ~Till() {
    stagedupload::TempDir = saved_temp_dir_;
    logging::ResetProblemsForTest();
  }

  std::string photos() const { return fx_->dir() + "/public/assets"; }
  std::string backups() const { return fx_->dir() + "/backups"; }
  std::string temp() const { return fx_->dir() + "/tmp"; }
  // The name a snapshot taken at now() gets. It matches only while the clock is pinned there, not
  // after the pin has been advanced.
  std::string NewName() const { return "corvane-pos-" + db::backupStamp(now_) + ".db"; }
  Time now() const { return now_; }

  // A backup age old; size 0 copies the real template, any other size makes a
  // sparse file of that size (never opened by the photo check).
  void Put(const std::string& name, std::chrono::nanoseconds age, uint64_t size = 0) {
    // The age counts back from the Till's fixed now_, not from the pinned clock: a file put with
    // an age of 9 days after the pin moved 1 hour is 9 days and 1 hour old to the next run.
    std::string p = backups() + "/" + name;
    if (size == 0) {
      fs::copy_file(template_, p, fs::copy_options::overwrite_existing);
    } else {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Extends the file without writing data, so the size reads as hundreds of megabytes while
      // next to no disk space is used.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>((now_ - age).time_since_epoch()).count();
    // Access time and modification time, both set to the wanted age.
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(backups())) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The lambdas read the Till's fields when they are called, so a test can change free,
  // snapshot_fails and the rest after the Upkeep was built. The Till must therefore outlive that
  // Upkeep.
  UpkeepDeps Deps() {
    return UpkeepDeps{
        .db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {}),
        .db_path = fx_->path(),
        .photo_dir = photos(),
        .snapshot =
            [this](db::DB& d, std::string_view path, std::string_view assets) {
              // Counts attempts, the failing ones included, so a count of 0 proves that no backup
              // was even tried.
              ++snapshots;
              if (snapshot_fails) return db::SnapshotResult{.err = Error("disk I/O error")};
              auto r = db::SnapshotWithAssets(d, path, assets);
              // Leaves the path set beside the error: the backup exists, but without its pictures.
              if (photos_fail && !r.path.empty()) r.err = Error("add photos to backup: read items: denied");
              return r;
            },
        .probe = [this](std::string_view) -> cv::Result<diskspace::Usage> {
          if (probe_err) return Fail(*probe_err);
          return diskspace::Usage{free, total};
        },
        .archive_min_days = [this](const Context&, db::DB*) -> cv::Result<int> {
          if (archive_err) return Fail(*archive_err);
          return archive_days;
        },
    };
  }

  // Half the disk is free by default, far above the floor, so a test has to ask for low space.
  uint64_t free = 50 * kGiB, total = 100 * kGiB;
  std::optional<Error> probe_err;
  bool snapshot_fails = false, photos_fail = false;
  int snapshots = 0;
  int archive_days = 3650;
  std::optional<Error> archive_err;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();

 private:
  // Whole seconds, because Put sets file times in whole seconds; a fraction here would shift the
  // ages at the limits.
  Time now_ = std::chrono::floor<std::chrono::seconds>(clock::Now());
  std::string template_;
  std::function<std::string()> saved_temp_dir_;
};

// The keys of the problems still open. Problems raised without a key are left out, since the tests
// compare keyed ones.
std::set<std::string> OpenKeys() {
  std::set<std::string> out;
  for (const auto& p : logging::OpenProblems(clock::Now(), 0ns)) {
    if (!p.Key.empty()) out.insert(p.Key);
  }
  return out;
}

// One run per row, from a given disk to the backups kept and the problems left open. In the
// retention row, 8 and 10 days are past the 7 kept by default, while the uploaded backup stays at
// 30 days. In the quarter row, 600 MiB free allows 150 MiB; the four 300 MiB files exceed that,
// yet just the fourth and fifth backups go, because the newest three stay even over the cap.
TEST(Upkeep, OneRunByBackupsOnDiskAndFreeSpace) {
  struct Backup {
    std::string name;
    std::chrono::nanoseconds age;
    uint64_t size = 0;
  };
  struct Case {
    std::string label;
    std::vector<Backup> on_disk;
    uint64_t free, total;
    std::vector<std::string> kept;  // "NEW": the snapshot of this run
    std::set<std::string> problems;
    // Problems opened before the run, to show which ones it closes and which it leaves.
    std::set<std::string> open_before = {};
    std::function<void(Till&)> tweak = nullptr;
  } cases[] = {
      {"a new till takes its first backup", {}, 50 * kGiB, 100 * kGiB, {"NEW"}, {}},
      {"newest own backup 23 h old: none taken",
       {{"corvane-pos-a.db", 23h}},
       50 * kGiB,
       100 * kGiB,
       {"corvane-pos-a.db"},
       {},
       {"backup.daily_failed"}},
      {"newest own backup 25 h old: one taken", {{"corvane-pos-a.db", 25h}}, 50 * kGiB, 100 * kGiB,
       {"NEW", "corvane-pos-a.db"}, {}},
      {"uploaded backups do not count",
       {{"corvane-pos-up-file.db", 1h}},
       50 * kGiB,
       100 * kGiB,
       {"NEW", "corvane-pos-up-file.db"},
       {}},
      {"own backups past the retention go after the new one",
       {{"corvane-pos-a.db", 24h * 8}, {"corvane-pos-b.db", 24h * 10}, {"corvane-pos-up-file2.db", 24h * 30}},
       50 * kGiB,
       100 * kGiB,
       {"NEW", "corvane-pos-up-file2.db"},
       {}},
      {"low disk keeps the newest three and stays low",
       {{"corvane-pos-1.db", 1h},
        {"corvane-pos-2.db", 2h},
        {"corvane-pos-3.db", 3h},
        {"corvane-pos-4.db", 4h},
        {"corvane-pos-5.db", 5h},
        {"corvane-pos-6.db", 6h}},
       1 * kGiB,
       100 * kGiB,
       {"corvane-pos-1.db", "corvane-pos-2.db", "corvane-pos-3.db"},
       {"disk.low"}},
      {"space back above the floor resolves disk.low",
       {{"corvane-pos-a.db", 1h}},
       8 * kGiB,
       100 * kGiB,
       {"corvane-pos-a.db"},
       {},
       {"disk.low"}},
      {"backups over a quarter of the free space",
       {{"corvane-pos-1.db", 1h},
        {"corvane-pos-2.db", 2h, 300 * kMiB},
        {"corvane-pos-3.db", 3h, 300 * kMiB},
        {"corvane-pos-4.db", 4h, 300 * kMiB},
        {"corvane-pos-5.db", 5h, 300 * kMiB}},
       600 * kMiB,
       2 * kGiB,
       {"corvane-pos-1.db", "corvane-pos-2.db", "corvane-pos-3.db"},
       {}},
      {"a failed snapshot raises its problem", {}, 50 * kGiB, 100 * kGiB, {}, {"backup.daily_failed"}, {},
       [](Till& t) { t.snapshot_fails = true; }},
      {"a snapshot without its pictures",
       {},
       50 * kGiB,
       100 * kGiB,
       {"NEW"},
       {"backup.daily_no_photos"},
       {"backup.daily_failed"},
       [](Till& t) { t.photos_fail = true; }},
      {"no free-space probe: never low",
       {{"corvane-pos-a.db", 1h}},
       0,
       0,
       {"corvane-pos-a.db"},
       {},
       {"disk.low"},
       [](Till& t) { t.probe_err = diskspace::ErrNoProbe; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Till for each row, so neither files nor open problems carry over to the next.
    Till till;
    clock::ScopedPin pin(till.now());
    Captured log;
    for (const auto& b : c.on_disk) till.Put(b.name, b.age, b.size);
    for (const auto& key : c.open_before) logging::L().WarnProblemf(key, "left open by an earlier run");
    till.free = c.free;
    till.total = c.total;
    // Runs after the row's disk figures are set, so that it can override them, and before the
    // Upkeep is used.
    if (c.tweak) c.tweak(till);
    Upkeep upkeep(till.Deps());
    upkeep.Run(till.now());

    std::vector<std::string> kept;
    // "NEW" can be turned into a real file name because the pinned clock fixes the stamp in it.
    for (const auto& k : c.kept) kept.push_back(k == "NEW" ? till.NewName() : k);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(till.Left(), kept) << log.All();
    EXPECT_EQ(OpenKeys(), c.problems) << log.All();
  }
}

TEST(Upkeep, RepeatedFailuresAreRaisedOnce) {
  Till till;
  clock::ScopedPin pin(till.now());
  till.snapshot_fails = true;
  // 1024 MB free against a floor of 5120 MB on this 100 GiB disk.
  till.free = 1 * kGiB;  // and the disk is low all along
  Captured log;
  Upkeep upkeep(till.Deps());
  // No snapshot succeeds, so there is no fresh backup to stop the next attempt: each of the three
  // runs tries again and logs its failure, while the warnings that carry a key appear once.
  for (int hour = 0; hour < 3; ++hour) {
    pin.Advance(1h);
    upkeep.Run(clock::Now());
  }
  EXPECT_EQ(log.Count("[Backup] snapshot failed: disk I/O error"), 3);
  EXPECT_EQ(log.Count("[WARN] [Backup] daily backup failed: disk I/O error"), 1);
  EXPECT_EQ(log.Count("[Housekeeping] low disk: 1024 MB free of 102400 MB (floor 5120 MB) — pruning each kind to its "
                      "minimum"),
            1);
  EXPECT_EQ(log.Count("[WARN] [Housekeeping] disk almost full after clean-up: 1024 MB free of 102400 MB (floor "
                      "5120 MB)"),
            1);

  // The next written snapshot closes the failure; the disk stays low.
  till.snapshot_fails = false;
  pin.Advance(1h);
  upkeep.Run(clock::Now());
  // The failed-backup problem is gone although the disk problem remains, so the two keys are
  // closed independently.
  EXPECT_EQ(OpenKeys(), (std::set<std::string>{"disk.low"}));
  EXPECT_EQ(log.Count("[Backup] daily snapshot: " + till.backups() + "/corvane-pos-"), 1);
}

// Follows the sweep schedule over 26 hours: a first sweep at 0h, none at 1h, a low-disk one at 2h,
// none at 24h and the next full one at 26h.
TEST(Upkeep, FullSweepOnceADayUnlessTheDiskIsLow) {
  Till till;
  clock::ScopedPin pin(till.now());
  till.Put("corvane-pos-new.db", 1h);
  // The daily backup prunes by age too; without it only the sweep does.
  ::setenv("CV_DOCS_SHOTS_NO_DAILY_BACKUP", "1", 1);
  Captured log;
  Upkeep upkeep(till.Deps());
  upkeep.Run(till.now());
  // 9 days old, so past the 7-day retention: the first full sweep after this point has to remove
  // it.
  till.Put("corvane-pos-old.db", 24h * 9);
  pin.Advance(1h);
  upkeep.Run(clock::Now());
  EXPECT_THAT(till.Left(), ElementsAre("corvane-pos-new.db", "corvane-pos-old.db")) << "no sweep an hour later";
  // Low space forces a sweep before the day is over, and that sweep restarts the day.
  till.free = 1 * kGiB;
  pin.Advance(1h);
  upkeep.Run(clock::Now());
  EXPECT_THAT(till.Left(), ElementsAre("corvane-pos-new.db", "corvane-pos-old.db"))
      << "low disk sweeps every hour, by count: two backups are fewer than three";
  till.free = 50 * kGiB;
  // 24 hours after the first sweep but 22 after the low-disk one, so no sweep is due.
  pin.Advance(22h);
  upkeep.Run(clock::Now());
  EXPECT_EQ(till.Left().size(), 2u) << "a day after the first sweep, but the low-disk one counts";
  // Now 24 hours after the low-disk sweep, which makes the next one due.
  pin.Advance(2h);
  upkeep.Run(clock::Now());
  ::unsetenv("CV_DOCS_SHOTS_NO_DAILY_BACKUP");
  EXPECT_THAT(till.Left(), ElementsAre("corvane-pos-new.db")) << "a day after the last sweep";
  EXPECT_EQ(log.Count("[Housekeeping] backups: removed 1, freed "), 1) << log.All();
  EXPECT_THAT(log.Matching("[Housekeeping] backups: removed 1")[0],
              HasSubstr("(policy: the last 7 days (setting backup.retention_days), "));
}

// Breaks both settings that decide how long files are kept, the backup retention and the archive
// minimum, and checks in low and in normal mode that the fallback keeps files.
TEST(Upkeep, UnreadableSettingsNeverDeleteMore) {
  Till till;
  clock::ScopedPin pin(till.now());
  Context bg;
  // Stored without complaint as text; the error comes when the value is read as a number of days.
  ASSERT_TRUE(settings::SettingsRepo(till.fx_->db()).Set(bg, till.fx_->db(), "backup.retention_days", "soon"));
  till.archive_err = Error("read country setting PT: no such table");
  till.Put("corvane-pos-new.db", 1h);
  // Survives the low-disk run despite its 400 days, since that mode goes by count and there are
  // just two backups.
  till.Put("corvane-pos-old.db", 24h * 400);
  till.Put("pre-restore-20200101-000000.db", 24h * 10);
  till.free = 1 * kGiB;  // low disk: pre-restore copies down to one day...
  Captured log;
  Upkeep upkeep(till.Deps());
  upkeep.Run(till.now());
  EXPECT_THAT(till.Left(), ::testing::Contains("pre-restore-20200101-000000.db"))
      << "...but never inside the ten-year floor";
  // The failed lookup falls back to the longest-standing default of 3650 days and says so in the
  // log.
  EXPECT_EQ(log.Count("[Housekeeping] resolve archive retention: read country setting PT: no such table (keeping "
                      "pre-restore copies for 3650 days)"),
            1);

  // Normal mode with the unreadable retention: no age pruning at all.
  till.free = 50 * kGiB;
  till.Put("corvane-pos-a.db", 24h * 30);
  till.Put("corvane-pos-b.db", 24h * 31);
  till.Put("corvane-pos-c.db", 24h * 32);
  // By now the newest backup is 26 hours old and the last sweep 25 hours back, so this run both
  // takes a snapshot and sweeps. Each of the two reads the broken setting and logs its own line.
  // The first run logged neither: its backup was fresh, and low mode does not read the setting.
  pin.Advance(25h);
  upkeep.Run(clock::Now());
  EXPECT_EQ(log.Count("[Housekeeping] backups: retention setting unreadable, no age pruning this run: setting "
                      "backup.retention_days is \"soon\", not a positive whole number of days"),
            1);
  EXPECT_EQ(log.Count("[Backup] not pruning old backups, retention setting unreadable: "), 1);
  EXPECT_THAT(till.Left(), ::testing::IsSupersetOf({"corvane-pos-a.db", "corvane-pos-b.db", "corvane-pos-c.db"}));
}

TEST(Upkeep, PhotoCheckOfTheNewestBackup) {
  Till till;
  clock::ScopedPin pin(till.now());
  Context bg;
  // A backup taken without the picture table, while the shop has a picture.
  auto plain = db::Snapshot(till.fx_->db(), till.fx_->path());
  ASSERT_TRUE(plain);
  fs::create_directories(till.photos() + "/items");
  std::ofstream(till.photos() + "/items/p.png") << "png";
  Captured log;
  Upkeep upkeep(till.Deps());
  upkeep.Run(till.now());
  // Run takes its time from the argument, so the hour passes without moving the pin. The backup
  // stays under 24 hours old in all four runs, so each one checks it and none replaces it.
  upkeep.Run(till.now() + 1h);
  EXPECT_EQ(till.snapshots, 0);
  EXPECT_EQ(log.Count("[WARN] [Backup] daily backup has no photos: " + fs::path(*plain).filename().string()), 1);

  // A later check that cannot read the backup writes its failure once and
  // takes the photos as not missing.
  std::ofstream(*plain, std::ios::trunc) << "damaged";
  upkeep.Run(till.now() + 2h);
  upkeep.Run(till.now() + 3h);
  // Both checks fail with the same text, so the second is silent.
  EXPECT_EQ(log.Count("[Backup] check newest backup for photos: "), 1) << log.All();
  EXPECT_EQ(OpenKeys(), std::set<std::string>{"backup.daily_no_photos"}) << "still open until a check finds them";
}

TEST(Upkeep, DocsShotsSkipTheBackupButNotTheSweep) {
  struct Case {
    std::string value;
    bool on;
  } cases[] = {{"1", true}, {" true ", true}, {"T", true}, {"yes", false}, {"", false}, {"0", false}};
  // Blanks around a true form are ignored; "yes" is not a true form and leaves the backup on.
  for (const auto& c : cases) EXPECT_EQ(docsShotsNoDailyBackup(c.value), c.on) << c.value;

  Till till;
  clock::ScopedPin pin(till.now());
  // At 9 days it is both old enough to make a backup due and past the retention, so a skipped
  // backup and a spared file are each visible in the result.
  till.Put("corvane-pos-old.db", 24h * 9);
  ::setenv("CV_DOCS_SHOTS_NO_DAILY_BACKUP", "true", 1);
  Upkeep upkeep(till.Deps());
  upkeep.Run(till.now());
  ::unsetenv("CV_DOCS_SHOTS_NO_DAILY_BACKUP");
  EXPECT_EQ(till.snapshots, 0);
  EXPECT_THAT(till.Left(), ElementsAre("corvane-pos-old.db")) << "the newest own backup is never swept";
}

TEST(Upkeep, TheSweepRemovesUploadsLeftBehindForADay) {
  Till till;
  clock::ScopedPin pin(till.now());
  // Writes a file of exactly size bytes and sets its time back, so the log's byte count can be
  // checked as well as the names.
  auto put = [&](const std::string& name, std::chrono::nanoseconds age, size_t size) {
    std::string p = till.temp() + "/" + name;
    std::ofstream(p) << std::string(size, 'x');
    auto secs = std::chrono::duration_cast<std::chrono::seconds>((till.now() - age).time_since_epoch()).count();
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  };
  put("cv-import-stage-crashed.upload", 25h, 40);
  // One second past the 24-hour limit, where the preview below is an hour short of it.
  put("cv-bkp-crashed.db", 24h + 1s, 2);
  put("cv-import-stage-preview.upload", 23h, 7);  // a preview of this morning, still to be committed
  // Old enough to go, but its name is not one the prune looks for, so other programs' files stay.
  put("other-program.upload", 48h, 1);
  ::setenv("CV_DOCS_SHOTS_NO_DAILY_BACKUP", "1", 1);
  Captured log;
  Upkeep upkeep(till.Deps());
  upkeep.Run(till.now());
  ::unsetenv("CV_DOCS_SHOTS_NO_DAILY_BACKUP");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(till.temp())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("cv-import-stage-preview.upload", "other-program.upload"));
  // The 40 and 2 bytes of the two files past the limit make 42.
  EXPECT_EQ(log.Count("[Housekeeping] staged_uploads: removed 2, freed 42 bytes (policy: deleted when the upload, "
                      "import or import preview that made them ends; leftovers after a crash removed after 24 hours)"),
            1)
      << log.All();

  // A temporary folder that cannot be listed is logged, and the other kinds are still swept.
  fs::remove_all(till.temp());
  // A plain file at the folder's path makes the listing fail with "not a directory".
  std::ofstream(till.temp()) << "a file where the folder belongs";
  // More than a day after the first run, so that a full sweep is due again.
  pin.Advance(25h);
  upkeep.Run(clock::Now());
  EXPECT_EQ(log.Count("[Housekeeping] staged_uploads: open " + till.temp() + ": not a directory"), 1) << log.All();
}

TEST(ResolveArchiveMinDays, TheShopCountryOrTenYears) {
  auto fx = dbtest::FreshDB::MustMake();
  Context bg;
  // The -1 stands for an error: a real answer is clamped to 0 or more, so the two cannot be
  // confused.
  EXPECT_EQ(resolveArchiveMinDays(bg, nullptr).value_or(-1), 3650);
  EXPECT_EQ(resolveArchiveMinDays(bg, &fx->db()).value_or(-1), 3650) << "no country set";
  // Small letters and blanks on purpose: the lookup has to bring this to the form of the row "PT"
  // inserted below.
  ASSERT_TRUE(settings::SettingsRepo(fx->db()).Set(bg, fx->db(), "store.country", " pt "));
  ASSERT_TRUE(fx->db().Exec(bg, "CREATE TABLE IF NOT EXISTS country_settings (code TEXT PRIMARY KEY, "
                                "archive_min_days INTEGER NOT NULL)"));
  EXPECT_EQ(resolveArchiveMinDays(bg, &fx->db()).value_or(-1), 3650) << "no row for the country";
  // Differs from the default of 3650, so the answer can have come only from this row.
  ASSERT_TRUE(fx->db().Exec(bg, "INSERT INTO country_settings (code, archive_min_days) VALUES ('PT', 4000)"));
  EXPECT_EQ(resolveArchiveMinDays(bg, &fx->db()).value_or(-1), 4000);
  // A country that is set but cannot be looked up is an error, unlike a missing row. The caller
  // decides what to do then: the sweep logs it and keeps 3650 days.
  ASSERT_TRUE(fx->db().Exec(bg, "DROP TABLE country_settings"));
  auto broken = resolveArchiveMinDays(bg, &fx->db());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("resolve archive retention: read country setting PT: "));
}

}  // namespace
}  // namespace cv::server
