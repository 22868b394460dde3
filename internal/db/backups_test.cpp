/*
 * Checks what the backup functions do to a real folder: which names they accept, how they order
 * and age copies, what they delete and what they leave. The tests on pruning and listing fill a
 * scratch folder through BackupsFolder with small text files of chosen times, since those paths
 * are judged by name, size and time alone. The Snapshot tests open a real database instead and
 * read the copies back through SQLite. Time comes either as an argument or from a pinned clock
 * where a function reads the clock itself, so a second's boundary cannot change an expected name
 * or age.
 */
#include "internal/db/backups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/support/files.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FileMode;

// Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value: a mistyped
// stamp fails the test but the caller runs on with whatever t holds.
Time At(std::string_view stamp) {
  Time t;
  EXPECT_TRUE(parseBackupStamp(stamp, t)) << stamp;
  return t;
}

// A folder with a database path and its backups folder, where backups are
// plain files with a chosen size and file time.
class BackupsFolder {
 public:
  BackupsFolder() { fs::create_directories(dir_ / "backups"); }
  std::string db_path() const { return dir_ / "corvane-pos.db"; }
  std::string backups() const { return dir_ / "backups"; }

  // Cuts the time to whole seconds before storing it, so offsets given in hours, minutes or
  // seconds survive, while any fraction from a live clock reading is lost.
  void Put(const std::string& name, Time mtime, size_t size = 10) const {
    std::string p = backups() + "/" + name;
    // The unnamed stream closes at the end of this statement. The file time must be set after
    // that, or the write on closing would replace it with the real time.
    std::ofstream(p) << std::string(size, 'x');
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch());
    timespec ts[2] = {{secs.count(), 0}, {secs.count(), 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // Sorted because a directory walk has no promised order; expected lists must therefore be
  // written in ascending name order. Folders and side files would show up here too.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(backups())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Listed(Time now) const {
    auto list = ListBackupsAt(db_path(), now);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    for (const auto& b : *list) out.push_back(b.Name);
    return out;
  }

 private:
  testsupport::TempDir dir_{"backups"};
};

TEST(BackupNames, OwnUploadedAndForeign) {
  // The last row gives its length, 17, because a string built from the bare literal would stop at
  // the zero byte: 12 characters of prefix, the zero, then "x.db". Cut short, it would be refused
  // merely for lacking ".db". In the "-filex" row the x is not a digit, so the name counts as an
  // own backup.
  struct Case {
    std::string name;
    bool valid, uploaded;
  } cases[] = {
      {"corvane-pos-20260314-210500.db", true, false},
      {"corvane-pos-20260314-210500-file.db", true, true},
      {"corvane-pos-20260314-210500-file7.db", true, true},
      {"corvane-pos-20260314-210500-file42.db", true, true},
      {"corvane-pos-20260314-210500-filex.db", true, false},
      {"corvane-pos-x-file3-file.db", true, true},
      {"corvane-pos-.db", true, false},
      {"sub/corvane-pos-20260314-210500.db", false, false},
      {"../corvane-pos-20260314-210500.db", false, false},
      {"pre-restore-20260314-210500.db", false, false},
      {"corvane-pos-20260314-210500.db.tmp", false, false},
      {std::string("corvane-pos-\0x.db", 17), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidBackupName(c.name), c.valid) << c.name;
    EXPECT_EQ(IsUploadedBackupName(c.name), c.uploaded) << c.name;
  }
}

// The refused stamps are a 29 February outside a leap year, month 13, hour 24, a space for the
// hyphen, a hyphen one place early in a text of the right length, and a text one digit short.
TEST(BackupStamp, ReadsOnlyRealTimes) {
  Time t;
  EXPECT_TRUE(parseBackupStamp("20240229-235959", t));
  // Formatting the time again shows that the fields were read as UTC and landed on the right day,
  // which a bare true would not.
  EXPECT_EQ(backupStamp(t), "20240229-235959");
  for (std::string_view bad : {"20230229-120000", "20261301-120000", "20260314-240000", "20260314 210500",
                               "2026031-2105000", "20260314-21050"}) {
    EXPECT_FALSE(parseBackupStamp(bad, t)) << bad;
  }
}

TEST(ListBackups, OrderAndTheClockOfFilesFromTheFuture) {
  BackupsFolder f;
  Time now = At("20260314-120000");
  f.Put("corvane-pos-20260313-120000.db", now - 24h);
  f.Put("corvane-pos-20260314-110000.db", now - 1h);
  f.Put("corvane-pos-b.db", now - 1h);  // same time: the greater name first
  // A file time a day ahead is not believed: the name's stamp is the age.
  f.Put("corvane-pos-20260312-120000-file2.db", now + 24h);
  f.Put("corvane-pos-20260311-120000-3.db", now + 24h);  // the third own copy of its second
  // Four minutes ahead is within the slack.
  f.Put("corvane-pos-20260101-000000.db", now + 4min);
  // Ahead, with no readable stamp, or a stamp that is itself ahead: no age.
  f.Put("corvane-pos-nostamp.db", now + 48h);
  f.Put("corvane-pos-20270101-000000.db", now + 48h);
  // This has a different prefix, and the folder made next has a valid backup name but is no file.
  // Neither may appear among the eight expected names.
  f.Put("pre-restore-20260314-000000.db", now);
  fs::create_directories(f.backups() + "/corvane-pos-folder.db");

  auto list = ListBackupsAt(f.db_path(), now);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b.Name);
  // Four minutes ahead leads, then the pair at one hour, where "b" beats "2", then 24 hours, then
  // the two aged by their stamps. The last two have no age and fall back to descending names, "n"
  // before "2".
  EXPECT_THAT(names, ElementsAre("corvane-pos-20260101-000000.db", "corvane-pos-b.db", "corvane-pos-20260314-110000.db",
                                 "corvane-pos-20260313-120000.db", "corvane-pos-20260312-120000-file2.db",
                                 "corvane-pos-20260311-120000-3.db", "corvane-pos-nostamp.db",
                                 "corvane-pos-20270101-000000.db"));
  EXPECT_EQ((*list)[4].EffectiveTime, At("20260312-120000"));
  EXPECT_TRUE((*list)[4].AgeKnown);
  EXPECT_EQ((*list)[5].EffectiveTime, At("20260311-120000"));
  EXPECT_FALSE((*list)[6].AgeKnown);
  EXPECT_EQ((*list)[6].EffectiveTime, Time{});
  EXPECT_EQ((*list)[0].Size, 10);
  EXPECT_EQ(NewestOwnBackup(*list), "corvane-pos-20260101-000000.db");
}

TEST(ListBackups, NewestOwnBackupSkipsUploadedOnes) {
  // Size and times keep their defaults, so the choice below can rest on nothing but the name, the
  // known-age flag and the position.
  auto info = [](std::string name, bool known) { return BackupInfo{.Name = std::move(name), .AgeKnown = known}; };
  std::vector<BackupInfo> list = {info("corvane-pos-a-file.db", true), info("corvane-pos-b-file2.db", true),
                                  info("corvane-pos-c.db", false)};
  EXPECT_EQ(NewestOwnBackup(list), "corvane-pos-c.db") << "an own backup without age beats none";
  // Appended behind the ageless "c", an order a real listing would not give. That "d" still wins
  // shows the function looks for a known age first and does not just take the first own name.
  list.push_back(info("corvane-pos-d.db", true));
  EXPECT_EQ(NewestOwnBackup(list), "corvane-pos-d.db") << "one of known age comes first";
  EXPECT_EQ(NewestOwnBackup(std::vector<BackupInfo>{}), "");
}

TEST(ListBackups, EmptyFolderIsCreatedAndListsNothing) {
  testsupport::TempDir dir;
  std::string db_path = dir / "data/corvane-pos.db";
  // Makes the database's folder but not "backups" inside it, so the folder found below must come
  // from the listing call.
  fs::create_directories(dir / "data");
  auto list = ListBackups(db_path);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_TRUE(fs::is_directory(dir / "data/backups"));
  EXPECT_TRUE(PruneBackups(db_path, 1));
  // The fallback of -1 keeps a failure apart from a successful run that removed nothing.
  EXPECT_EQ(PruneBackupsOlderThan(db_path, 1, clock::Now(), {}).value_or(-1), 0);
}

TEST(ListBackups, UnmakeableFolderIsAnError) {
  testsupport::TempDir dir;
  std::ofstream(dir / "backups") << "a file where the folder belongs";
  auto list = ListBackups(dir / "corvane-pos.db");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), ::testing::StartsWith("backup dir: "));
  // Single deletions are best effort, so the failed listing is what makes this call fail.
  EXPECT_FALSE(PruneBackups(dir / "corvane-pos.db", 1));
}

TEST(PruneBackups, KeepsTheCountAndTheNewestOwnBackup) {
  Time now = At("20260314-120000");
  struct Case {
    std::string label;
    int keep;
    std::vector<std::pair<std::string, Time>> files;
    std::vector<std::string> left;
  } cases[] = {
      {"keep 0 counts as 1",
       0,
       {{"corvane-pos-1.db", now - 3h}, {"corvane-pos-2.db", now - 2h}, {"corvane-pos-3.db", now - 1h}},
       {"corvane-pos-3.db"}},
      {"the newest own backup behind three uploaded ones",
       3,
       {{"corvane-pos-u1-file.db", now - 1h},
        {"corvane-pos-u2-file2.db", now - 2h},
        {"corvane-pos-u3-file3.db", now - 3h},
        {"corvane-pos-own.db", now - 4h},
        {"corvane-pos-older.db", now - 5h}},
       {"corvane-pos-own.db", "corvane-pos-u1-file.db", "corvane-pos-u2-file2.db"}},
      {"a backup without age is among the first to go",
       2,
       {{"corvane-pos-a.db", now - 2h}, {"corvane-pos-b.db", now - 1h}, {"corvane-pos-zzz.db", now + 72h}},
       {"corvane-pos-a.db", "corvane-pos-b.db"}},
      {"fewer than the count: nothing goes",
       5,
       {{"corvane-pos-a.db", now - 2h}},
       {"corvane-pos-a.db"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so files left by one case cannot count towards the next one's
    // keep.
    BackupsFolder f;
    for (const auto& [name, t] : c.files) f.Put(name, t);
    // PruneBackups takes no time argument. Unpinned, a real clock past these dates would believe
    // the file set 72 hours ahead and rank it newest instead of ageless.
    clock::ScopedPin pin(now);
    ASSERT_TRUE(PruneBackups(f.db_path(), c.keep)) << c.label;
    EXPECT_EQ(f.Left(), c.left) << c.label;
  }
}

TEST(PruneBackupsOlderThan, AgesOwnBackupsOnly) {
  BackupsFolder f;
  Time now = At("20260314-120000");
  f.Put("corvane-pos-newest.db", now - 72h);     // the newest own backup: never
  f.Put("corvane-pos-over.db", now - 72h - 1s);   // a second over 3 days
  f.Put("corvane-pos-old-file.db", now - 400h);   // uploaded: never
  f.Put("corvane-pos-kept.db", now - 400h);       // on the keep list
  f.Put("corvane-pos-gone.db", now - 400h);
  f.Put("corvane-pos-zzz.db", now + 72h);  // no known age: never by age
  std::vector<std::string> keep = {"corvane-pos-kept.db"};
  auto n = PruneBackupsOlderThan(f.db_path(), 3, now, keep);
  ASSERT_TRUE(n) << n.error().message();
  // The two are "over", one second past 72 hours, and "gone". The other 400-hour files are spared
  // by the upload suffix and by the keep list.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(f.Left(), (std::vector<std::string>{"corvane-pos-kept.db", "corvane-pos-newest.db",
                                                 "corvane-pos-old-file.db", "corvane-pos-zzz.db"}));
}

// With the limit raised to 24 hours, a file of exactly 24 hours stays and one a second older goes,
// so the comparison is strict. Taken literally, 0 days would have removed both. The third file is
// there as the newest own backup, so that the 24-hour one is not spared on that ground.
TEST(PruneBackupsOlderThan, ZeroDaysIsOneAndExactlyThatOldStays) {
  BackupsFolder f;
  Time now = At("20260314-120000");
  f.Put("corvane-pos-new.db", now);
  f.Put("corvane-pos-day.db", now - 24h);
  f.Put("corvane-pos-dayplus.db", now - 24h - 1s);
  auto n = PruneBackupsOlderThan(f.db_path(), 0, now, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(f.Left(), (std::vector<std::string>{"corvane-pos-day.db", "corvane-pos-new.db"}));
}

TEST(DeleteBackup, RefusesTheNewestAndBadNames) {
  BackupsFolder f;
  // DeleteBackup reads the clock itself, so the file times are set around the real time rather
  // than a fixed date.
  Time now = clock::Now();
  f.Put("corvane-pos-new.db", now);
  f.Put("corvane-pos-old.db", now - 48h);
  // Newer than every own backup, yet within the slack for files ahead of the clock. The protection
  // must still fall on "new", because an upload does not count as the newest own one.
  f.Put("corvane-pos-up-file.db", now + 1min);

  auto newest = DeleteBackup(f.db_path(), "corvane-pos-new.db");
  ASSERT_FALSE(newest);
  EXPECT_TRUE(Is(newest.error(), ErrNewestBackupKept));
  auto folder = DeleteBackup(f.db_path(), "../corvane-pos-new.db");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(Is(folder.error(), ErrInvalidBackupName));
  // The name has a valid form but no file behind it, so this error is distinct from the one for a
  // bad name.
  auto missing = DeleteBackup(f.db_path(), "corvane-pos-none.db");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrBackupNotFound));
  EXPECT_EQ(f.Left().size(), 3u) << "nothing deleted so far";

  EXPECT_TRUE(DeleteBackup(f.db_path(), "corvane-pos-up-file.db")) << "an uploaded backup may go by hand";
  EXPECT_TRUE(DeleteBackup(f.db_path(), "corvane-pos-old.db"));
  EXPECT_EQ(f.Left(), std::vector<std::string>{"corvane-pos-new.db"});
}

TEST(PrunePreRestore, KeepsTheNewestWithinTheirAgeAndHonoursTheFloor) {
  BackupsFolder f;
  Time now = At("20260314-120000");
  f.Put("pre-restore-20260314-110000.db", now, 100);     // j 0, 1 h: kept by count
  f.Put("pre-restore-20260301-120000.db", now, 200);     // j 1, 13 days: past the keep age, inside the floor
  f.Put("pre-restore-20250101-120000.db", now, 300);     // j 2: beyond the floor
  f.Put("pre-restore-nostamp.db", now - 24h * 500, 400);  // timed by its file: beyond the floor
  f.Put("corvane-pos-20200101-000000.db", now - 24h * 3000);
  // Two newest are kept for up to 7 days, and the floor is 365 days. The copy stamped 20250101 is
  // 437 days old by its name although its file time is now, so the stamp decides. The one without
  // a stamp is 500 days old by its file time.
  auto r = PrunePreRestore(f.db_path(), 2, 24h * 7, now, 24h * 365);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Removed, 2);
  // The sizes of the two removed files, 300 and 400; each file was given a different size so that
  // the sum tells which ones went.
  EXPECT_EQ(r->Freed, 700);
  EXPECT_EQ(f.Left(), (std::vector<std::string>{"corvane-pos-20200101-000000.db", "pre-restore-20260301-120000.db",
                                                 "pre-restore-20260314-110000.db"}));
}

// Every copy is a new file holding what was written before it, however
// quickly they follow each other; the later copy of one second lists first.
TEST(Snapshot, EveryCallWritesACopyOfItsOwnOwnerOnly) {
  auto fx = dbtest::FreshDB::MustMake();
  Context bg;
  ASSERT_TRUE(fx->db().Exec(bg, "INSERT INTO settings (key, value) VALUES ('snap.test', 'one')"));
  // Freezes the second, so later copies are forced to share a stamp and must take the counter
  // suffix.
  clock::ScopedPin pin(At("20260314-210500"));
  // Reads the setting from a copy, not from the live database. A copy that cannot be opened gives
  // an empty text, which matches none of the expected values.
  auto value = [&](const std::string& path) {
    auto copy = openBackupReadOnly(path);
    EXPECT_TRUE(copy) << copy.error().message();
    if (!copy) return std::string();
    auto v = (*copy)->QueryRow(bg, "SELECT value FROM settings WHERE key = 'snap.test'").Get<std::string>().value_or("");
    (*copy)->Close();
    return v;
  };
  auto first = Snapshot(fx->db(), fx->path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, fx->dir() + "/backups/corvane-pos-20260314-210500.db");
  EXPECT_EQ(FileMode(*first), 0600u);

  ASSERT_TRUE(fx->db().Exec(bg, "UPDATE settings SET value = 'two' WHERE key = 'snap.test'"));
  auto second = Snapshot(fx->db(), fx->path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, fx->dir() + "/backups/corvane-pos-20260314-210500-2.db");
  EXPECT_EQ(FileMode(*second), 0600u);
  // Read again after the second copy was made: the first file was neither overwritten nor tied to
  // later writes.
  EXPECT_EQ(value(*first), "one");
  EXPECT_EQ(value(*second), "two") << "the second copy of the second holds what was written in between";
  EXPECT_FALSE(IsUploadedBackupName(BaseName(*second)));

  // Many at once: each its own whole file.
  ASSERT_TRUE(fx->db().Exec(bg, "UPDATE settings SET value = 'three' WHERE key = 'snap.test'"));
  // Sized before the threads start, so the elements do not move and each thread can write its own
  // one without a lock.
  std::vector<std::string> made(6);
  {
    // The threads join when this vector goes out of scope, so the block's end must come before
    // made is read.
    std::vector<std::jthread> takers;
    for (auto& m : made) takers.emplace_back([&] { m = Snapshot(fx->db(), fx->path()).value_or(""); });
  }
  std::set<std::string> distinct(made.begin(), made.end());
  // Several failed calls would all leave an empty text and shrink the set; a single failure is
  // caught by the value check that follows.
  EXPECT_EQ(distinct.size(), made.size());
  for (const auto& m : made) EXPECT_EQ(value(m), "three") << m;

  auto list = ListBackups(fx->path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 8u);
  EXPECT_EQ(NewestOwnBackup(*list), list->front().Name);
  // With equal file times (a file system that keeps whole seconds) the counter orders them.
  for (const auto& b : *list) {
    // Setting one time for all eight takes the file time out of the ordering and leaves the names
    // to decide.
    struct timespec times[2] = {{1773522300, 0}, {1773522300, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fx->dir() + "/backups/" + b.Name).c_str(), times, 0), 0);
  }
  list = ListBackups(fx->path());
  ASSERT_TRUE(list);
  // Plain byte order would put the name without a counter first in a descending list, since "-"
  // sorts below ".". Finding it last shows that the counter itself is compared.
  EXPECT_EQ(list->front().Name, "corvane-pos-20260314-210500-8.db");
  EXPECT_EQ(list->back().Name, "corvane-pos-20260314-210500.db");

  pin.Advance(1s);
  auto next = Snapshot(fx->db(), fx->path());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, fx->dir() + "/backups/corvane-pos-20260314-210501.db");
}

// The database, its folder, the backups folder and the daily copy hold PIN
// hashes and customer data: everything the two make is owner-only.
TEST(Snapshot, TheDataFolderStaysOwnerOnly) {
  dbtest::TempDir dir;
  const std::string data = dir.Join("data");
  // Neither "data" nor "till" exists yet, so Open has to create both levels, and the mode of both
  // is checked.
  const std::string path = data + "/till/corvane-pos.db";
  auto d = Open(path);
  ASSERT_TRUE(d) << d.error();
  auto made = SnapshotWithAssets(**d, path, data + "/till/public/assets");
  ASSERT_FALSE(made.path.empty()) << (made.err ? made.err->message() : "");
  int folders = 0, files = 0;
  // Checked apart from the loop because a recursive walk does not yield the folder it starts from.
  EXPECT_EQ(FileMode(data), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string p = e.path().string();
    if (e.is_directory()) {
      ++folders;
      EXPECT_EQ(FileMode(p), 0700u) << p;
    } else {
      ++files;
      EXPECT_EQ(FileMode(p), 0600u) << p;
    }
  }
  // The mode checks in the loop would pass on an empty tree, so these counts prove something was
  // looked at. They are lower bounds because an open database may keep side files.
  EXPECT_GE(folders, 2) << "the database's folder and the backups folder";
  EXPECT_GE(files, 2) << "the database and its copy";
}

// A copy gets a backup's name only once it is whole: while it is being made
// no listing sees it, and one with unfinished work beside it is never kept.
TEST(Snapshot, ACopyIsListedOnlyOnceItIsWhole) {
  auto fx = dbtest::FreshDB::MustMake();
  // Runs the copying and the naming as separate steps, so the folder can be looked at in between.
  auto copy = beginSnapshotCopy(fx->db(), fx->path());
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_TRUE(BaseName(copy->temp).starts_with("cv-backup-")) << copy->temp;
  EXPECT_EQ(FileMode(copy->temp), 0600u);
  auto list = ListBackups(fx->path());
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty()) << "a copy being made is no backup";

  auto kept = keepSnapshotCopy(*copy);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(fs::exists(copy->temp));
  list = ListBackups(fx->path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(fx->dir() + "/backups/" + list->front().Name, *kept);
  auto opened = openBackupReadOnly(*kept);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->QueryRow(Context(), "PRAGMA integrity_check").Get<std::string>().value_or(""), "ok");
  (*opened)->Close();

  // Work on the copy that never ended (a journal left by a stop).
  auto half = beginSnapshotCopy(fx->db(), fx->path());
  ASSERT_TRUE(half);
  // The journal is written and closed before the keep step, which must then refuse the copy and
  // remove both files, leaving the earlier backup as the only one listed.
  std::ofstream(half->temp + "-journal") << "not finished";
  auto refused = keepSnapshotCopy(*half);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("keep backup: "));
  EXPECT_FALSE(fs::exists(half->temp));
  EXPECT_FALSE(fs::exists(half->temp + "-journal"));
  list = ListBackups(fx->path());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

// What a stop left in the backups folder goes at the next start; every
// whole backup, upload and pre-restore copy stays.
TEST(SweepUnfinishedBackups, RemovesHalfWrittenCopiesAndNothingWhole) {
  BackupsFolder f;
  // The two backups with side files differ in content: a journal with data condemns its backup,
  // while an empty log does not. Testing for the side file's existence alone would delete a whole
  // backup.
  struct File {
    const char* name;
    const char* content;
    bool stays;
  } files[] = {
      {"cv-backup-a1b2c3.db", "half a copy", false},
      {"cv-backup-a1b2c3.db-journal", "its journal", false},
      {"cv-backup-d4e5f6.db", "", false},
      {"corvane-pos-20260314-210500.db", "written in place by an earlier build", false},
      {"corvane-pos-20260314-210500.db-journal", "hot journal", false},
      {"corvane-pos-20260314-220000.db", "whole", true},
      {"corvane-pos-20260314-220000.db-wal", "", true},  // an empty log a reader left: nothing unfinished
      {"corvane-pos-20260314-230000-file.db", "an upload", true},
      {"pre-restore-20260314-200000.db", "the data before a restore", true},
      {"upload-x1.part", "an import's own", true},
  };
  for (const auto& file : files) std::ofstream(f.backups() + "/" + file.name) << file.content;
  auto n = SweepUnfinishedBackups(f.db_path());
  ASSERT_TRUE(n) << n.error().message();
  // Five files go but 3 is returned: the two "cv-backup-" copies and the backup of 21:05, without
  // their two journals.
  EXPECT_EQ(*n, 3) << "two copies and one backup, their side files not counted";
  for (const auto& file : files) {
    EXPECT_EQ(fs::exists(f.backups() + "/" + file.name), file.stays) << file.name;
  }
}

TEST(Snapshot, FailedCopyLeavesNoFile) {
  auto fx = dbtest::FreshDB::MustMake();
  // Closing the database first makes the copy itself fail, after the backups folder has been set
  // up.
  fx->db().Close();
  auto snap = Snapshot(fx->db(), fx->path());
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().message(), ::testing::StartsWith("vacuum into: "));
  // This check throws if the folder is missing, so it also shows that the folder exists and that
  // no temporary file stayed in it.
  EXPECT_TRUE(fs::is_empty(fx->dir() + "/backups"));
}

}  // namespace
}  // namespace cv::db
