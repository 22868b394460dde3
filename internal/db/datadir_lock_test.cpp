/*
 * Takes the data-folder lock in temporary folders and checks who gets it, what the lock file then
 * holds and which errors come back, with one process playing both rivals because each acquire
 * opens the file anew.
 */
#include "internal/db/datadir_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/files.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::TempDir;

TEST(DataDirLock, OneHolderAtATime) {
  TempDir dir;
  const std::string db = dir / "shop/corvane-pos.db";
  fs::create_directories(dir / "shop");
  // A crashed server left its line behind.
  std::ofstream(dir / "shop/.corvane.lock") << "pid=99999999\nleftover";

  auto first = AcquireDataDirLock(db);
  ASSERT_TRUE(first) << first.error().message();
  // The leftover text is longer than the new line, so this exact match fails unless the file is
  // cut to nothing before the pid is written.
  EXPECT_EQ(ReadFile(dir / "shop/.corvane.lock"), "pid=" + std::to_string(getpid()) + "\n");

  // Another open of the lock file conflicts, as another server's would.
  auto second = AcquireDataDirLock(db);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrDataDirLocked));
  EXPECT_EQ(second.error().message(), "data directory is already locked by another running instance");

  EXPECT_TRUE(first->Release());
  // The first release set the descriptor to -1, so this one returns Ok without a second close.
  EXPECT_TRUE(first->Release()) << "releasing twice is harmless";
  auto third = AcquireDataDirLock(db);
  EXPECT_TRUE(third) << "free again once released";
  EXPECT_TRUE(fs::exists(dir / "shop/.corvane.lock")) << "the file is never deleted";
}

TEST(DataDirLock, MakesTheFolderOwnerOnly) {
  TempDir dir;
  auto lock = AcquireDataDirLock(dir / "new/data/corvane-pos.db");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(FileMode(dir / "new/data"), 0700u);
  EXPECT_EQ(FileMode(dir / "new/data/.corvane.lock"), 0600u);
}

TEST(DataDirLock, FolderThatCannotBeMade) {
  TempDir dir;
  std::ofstream(dir / "file") << "in the way";
  auto lock = AcquireDataDirLock(dir / "file/corvane-pos.db");
  ASSERT_FALSE(lock);
  // Making the folder fails before a lock file is opened, so the error must not name another
  // holder.
  EXPECT_FALSE(Is(lock.error(), ErrDataDirLocked));
  EXPECT_EQ(lock.error().message(), "create data directory " + (dir / "file") + ": mkdir " + (dir / "file") +
                                        ": not a directory");
}

}  // namespace
}  // namespace cv::db
