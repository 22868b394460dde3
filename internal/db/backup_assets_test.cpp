/*
 * Tests the picture backup with real files and SQLite databases in temporary folders. Write lays
 * out pictures and Carried reads back what a snapshot took from them. NestTooDeep and RemoveDeep
 * make and clear a tree that the walk can't open, to force a failure halfway. CarryRows builds the
 * table that a restored backup brings, for the restore test at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/support/files.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Creates missing parent folders and fills the file with size letters, so a test can know a
// picture by its length.
void Write(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'p');
}

// The carried pictures of a backup: stored path and size.
std::vector<std::pair<std::string, int64_t>> Carried(const std::string& backup) {
  auto b = openBackupReadOnly(backup);
  EXPECT_TRUE(b) << b.error().message();
  Context bg;
  auto rows = (*b)->Query(bg, "SELECT path, length(data) FROM cv_backup_assets ORDER BY path");
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<std::string, int64_t>> out;
  while (rows->Next()) {
    std::string p;
    int64_t n = 0;
    EXPECT_TRUE(rows->Scan(p, n));
    out.emplace_back(p, n);
  }
  return out;
}

TEST(SnapshotWithAssets, CarriesThePicturesItMay) {
  auto fx = dbtest::FreshDB::MustMake();
  std::string root = fx->dir() + "/public/assets";
  Write(root + "/items/a/shoe.png", 3);
  // Both sides of the limit: 10485760 bytes are carried, one byte more is not.
  Write(root + "/items/max.jpg", 10 << 20);
  Write(root + "/items/over.jpg", (10 << 20) + 1);
  Write(root + "/items/half.png.sync-tmp", 5);
  Write(root + "/categories/c.png", 4);
  Write(root + "/logo/logo.svg", 2);
  // A folder that isn't in the list of picture folders, so its file must be missing from the copy.
  Write(root + "/other/x.png", 1);
  Write(fx->dir() + "/outside.png", 9);
  // The link sits in a carried folder but points out of it; the walk sees a link, not a regular
  // file, and skips it.
  fs::create_symlink(fx->dir() + "/outside.png", root + "/categories/link.png");

  auto snap = SnapshotWithAssets(fx->db(), fx->path(), root);
  ASSERT_FALSE(snap.err) << snap.err->message();
  ASSERT_FALSE(snap.path.empty());
  // Carried sorts by path, so this order holds however the rows were stored.
  EXPECT_THAT(Carried(snap.path), ElementsAre(Pair("categories/c.png", 4), Pair("items/a/shoe.png", 3),
                                              Pair("items/max.jpg", 10 << 20), Pair("logo/logo.svg", 2)));
  auto check = BackupLacksPhotos(snap.path, root);
  EXPECT_FALSE(check.lacks);
  EXPECT_FALSE(check.err);
}

// The table is made even with nothing to put in it. That sets this backup apart from a plain
// Snapshot, which has no table, and keeps lacks false.
TEST(SnapshotWithAssets, NoPictureFoldersStillMakesTheTable) {
  auto fx = dbtest::FreshDB::MustMake();
  std::string root = fx->dir() + "/public/assets";
  auto snap = SnapshotWithAssets(fx->db(), fx->path(), root);
  ASSERT_FALSE(snap.err) << snap.err->message();
  EXPECT_THAT(Carried(snap.path), IsEmpty());
  EXPECT_FALSE(BackupLacksPhotos(snap.path, root).lacks);
}

// Folders nested deeper than a path may be long: the walk cannot open the
// last one, whoever runs the test.
void NestTooDeep(const std::string& dir) {
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // 25 levels of 200 letters and a slash add 5025 characters, past the 4096 that Linux allows for
  // a path, while each name stays within the 255 for one name. mkdirat and openat take a single
  // name at a time, so building the tree doesn't meet the limit.
  std::string name(200, 'd');
  for (int i = 0; i < 25 && fd >= 0; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // A negative fd means some level wasn't made, and the tree might be too shallow to make the walk
  // fail.
  ASSERT_GE(fd, 0);
  ::close(fd);
}

void RemoveDeep(const std::string& dir) {
  // remove_all walks by full path and stops at the length limit; go down by
  // descriptor instead, then up.
  std::string name(200, 'd');
  std::vector<int> fds{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  while (fds.back() >= 0) fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The open that ended the loop left its -1 at the back.
  fds.pop_back();
  // A folder must be empty to be removed, so the deepest goes first: each round closes one level
  // and unlinks it from its parent. dir itself stays.
  while (fds.size() > 1) {
    ::close(fds.back());
    fds.pop_back();
    ::unlinkat(fds.back(), name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds.back());
}

TEST(SnapshotWithAssets, FailedPicturesKeepTheCopyWithTheError) {
  auto fx = dbtest::FreshDB::MustMake();
  std::string root = fx->dir() + "/public/assets";
  // a.png sorts before z, so its row is already in the table when the walk fails; a missing table
  // afterwards proves the rollback.
  Write(root + "/items/a.png", 3);
  NestTooDeep(root + "/items/z");
  auto snap = SnapshotWithAssets(fx->db(), fx->path(), root);
  ASSERT_TRUE(snap.err);
  EXPECT_THAT(snap.err->message(), ::testing::StartsWith("add photos to backup: "));
  ASSERT_FALSE(snap.path.empty());
  EXPECT_TRUE(fs::exists(snap.path)) << "the database copy stays";
  EXPECT_TRUE(BackupLacksPhotos(snap.path, root).lacks) << "the failed embedding was rolled back";
  RemoveDeep(root + "/items/z");
}

TEST(BackupLacksPhotos, OnlyWhenTheShopHasPictures) {
  auto fx = dbtest::FreshDB::MustMake();
  std::string root = fx->dir() + "/public/assets";
  // Snapshot copies the database alone, without the picture table. The same copy is asked twice
  // below, so the new file alone changes the answer.
  auto plain = Snapshot(fx->db(), fx->path());
  ASSERT_TRUE(plain);
  fs::create_directories(root + "/items");
  EXPECT_FALSE(BackupLacksPhotos(*plain, root).lacks) << "empty picture folders";
  Write(root + "/items/one.png", 1);
  auto check = BackupLacksPhotos(*plain, root);
  EXPECT_TRUE(check.lacks);
  EXPECT_FALSE(check.err);

  // Nothing is known about a backup that isn't there, so this is an error and not a lack of
  // photos.
  auto gone = BackupLacksPhotos(fx->dir() + "/backups/none.db", root);
  EXPECT_FALSE(gone.lacks);
  EXPECT_TRUE(gone.err);
}

TEST(Backups, DatabasePathWithURICharacters) {
  testsupport::TempDir dir;
  // In a URI, # starts the fragment and ? the query; unescaped, the path would end after "shop ".
  std::string db_path = dir / "shop #1?x/corvane-pos.db";
  auto d = Open(db_path);
  ASSERT_TRUE(d) << d.error().message();
  auto snap = SnapshotWithAssets(**d, db_path, dir / "assets");
  ASSERT_FALSE(snap.err) << snap.err->message();
  EXPECT_EQ(fs::path(snap.path).parent_path().string(), dir / "shop #1?x/backups");
  EXPECT_FALSE(BackupLacksPhotos(snap.path, dir / "assets").err);
  (*d)->Close();
}

}  // namespace
}  // namespace cv::db

namespace cv::db {
namespace {

// A database carrying the given picture rows, as a restored backup does.
void CarryRows(DB& db, std::initializer_list<std::tuple<std::string_view, int64_t, std::string_view>> rows) {
  Context ctx;
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE cv_backup_assets (path TEXT PRIMARY KEY, mod INTEGER NOT NULL DEFAULT 0, "
                           "data BLOB NOT NULL)"));
  for (const auto& [path, mod, data] : rows) {
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO cv_backup_assets (path, mod, data) VALUES (?, ?, ?)", path, mod, Blob{data}));
  }
}

TEST(RestoreBackupAssets, WritesBackOnlyWhatStaysInItsFolderAndOnlyOnce) {
  auto fx = dbtest::FreshDB::MustMake();
  std::string root = fx->dir() + "/public/assets";
  fs::create_directories(root + "/categories");
  fs::create_directories(fx->dir() + "/elsewhere");
  fs::create_directory_symlink(fx->dir() + "/elsewhere", root + "/categories/out");
  // The first two rows are written and the other nine refused. categories/out/leak.png passes the
  // check of its text and is stopped by underRoot, because out links to a folder beyond the root.
  CarryRows(fx->db(), {
                          {"items/a/shoe.png", 1700000000, "shoe"},
                          {"logo/logo.png", 0, "logo"},
                          {"items/../../escape.png", 1, "x"},
                          {"/items/abs.png", 1, "x"},
                          {"items\\win.png", 1, "x"},
                          {"items/c:.png", 1, "x"},
                          {"items/", 1, "x"},
                          {"other/x.png", 1, "x"},
                          {"items/bell\x07.png", 1, "x"},
                          {"items/half.png.sync-tmp", 1, "x"},
                          {"categories/out/leak.png", 1, "x"},
                      });
  // Five seconds of slack, as file times can lag a little behind the clock.
  Time before = clock::Now() - std::chrono::seconds(5);

  auto first = RestoreBackupAssets(fx->db(), root);
  EXPECT_FALSE(first.err) << first.err->message();
  EXPECT_EQ(first.written, 2);
  EXPECT_EQ(testsupport::ReadFile(root + "/items/a/shoe.png"), "shoe");
  struct stat st{};
  ASSERT_EQ(::stat((root + "/items/a/shoe.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(::stat((root + "/logo/logo.png").c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count())
      << "mod 0 keeps the time of writing";
  EXPECT_TRUE(fs::is_empty(fx->dir() + "/elsewhere"));
  EXPECT_FALSE(fs::exists(fx->dir() + "/escape.png"));
  EXPECT_FALSE(fs::exists(root + "/items/half.png.sync-tmp"));

  // The first run dropped the table, so this one finds nothing to do and must not report an error.
  auto second = RestoreBackupAssets(fx->db(), root);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.written, 0) << "the table went with the first start";
}

}  // namespace
}  // namespace cv::db
