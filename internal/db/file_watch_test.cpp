/*
 * Exercises the file watch on small text files in a temporary folder: growth must pass, while a
 * deleted, replaced or persistently unreadable file must fail with the exact message. Some tests
 * call Check directly; others let Run poll until its context is cancelled or a failure reaches the
 * callback. Scripted sits between the two, feeding chosen errno values through the stat function
 * handed to NewFileWatch.
 */
#include "internal/db/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/files.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using namespace std::chrono_literals;

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(db_) << "sqlite";
    std::ofstream(dir_ / ".corvane.lock") << "pid=1\n";
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string db_ = dir_ / "corvane-pos.db";
};

TEST_F(FileWatchTest, TellsDeletedFromReplaced) {
  auto w = NewFileWatch(db_);
  ASSERT_TRUE(w) << w.error().message();
  std::ofstream(db_, std::ios::app) << "grown";
  EXPECT_TRUE(w->Check()) << "the same file, changed, is fine";

  // Written while the old file still exists, so the two cannot share an inode; the rename then
  // puts a different file under the watched name.
  std::ofstream(dir_ / "copy.db") << "sqlite";
  fs::rename(dir_ / "copy.db", db_);
  auto replaced = w->Check();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(),
            "the till's file " + db_ +
                " was deleted or replaced while the server was running — stopping so it does not serve from a "
                "deleted database (cv-docs#5049)");

  // A fresh watch starts from the replacement, leaving the missing lock file as the one thing that
  // can trip it.
  auto again = NewFileWatch(db_);
  ASSERT_TRUE(again);
  fs::remove(dir_ / ".corvane.lock");
  auto deleted = again->Check();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "the till's file " + (dir_ / ".corvane.lock") +
                " was deleted while the server was running — stopping so it does not serve from a deleted database "
                "(cv-docs#5049)");
}

TEST_F(FileWatchTest, MissingFileAtTheStart) {
  fs::remove(db_);
  auto w = NewFileWatch(db_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "watch " + db_ + ": stat " + db_ + ": no such file or directory");
}

// Runs the watch with a scripted examination: tick n (from 1) of the database
// file answers script[n-1] (0 for a good answer); past the script the context
// is cancelled.
struct Scripted {
  std::vector<int> script;
  int Run(std::string db, std::string* failure) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int tick = 0;
    auto w = NewFileWatch(db, [&, cancel = cancel](const std::string& path, struct stat* out) {
      int rc = ::stat(path.c_str(), out) == 0 ? 0 : errno;
      // Other paths and real stat failures return before ++tick, so they use up no script entry.
      if (path != db || rc != 0) return rc;
      if (tick > 0 && tick > static_cast<int>(script.size())) cancel();
      // Tick 0 answers 0 so that NewFileWatch can succeed. With a script of four, ticks 1 to 4
      // take script[0] to script[3], and tick 5 cancels and answers 0.
      int scripted = tick == 0 || tick > static_cast<int>(script.size()) ? 0 : script[tick - 1];
      ++tick;
      return scripted;
    });
    if (!w) return -1;
    int calls = 0;
    w->Run(ctx, 1ms, [&](const Error& e) {
      ++calls;
      *failure = e.message();
    });
    return calls;
  }
};

TEST_F(FileWatchTest, UnreadableIsToleratedTwice) {
  std::string failure;
  // The good answer between the pairs restarts the count: four failures in all, but never three in
  // a row.
  EXPECT_EQ((Scripted{{EIO, EIO, 0, EIO, EIO, 0}}.Run(db_, &failure)), 0) << failure;

  EXPECT_EQ((Scripted{{EIO, EIO, EIO, 0}}.Run(db_, &failure)), 1);
  EXPECT_EQ(failure, "the till's file " + db_ + " became unreadable while the server was running (stat " + db_ +
                         ": input/output error) — stopping so it does not serve from a deleted database "
                         "(cv-docs#5049): stat failed");

  EXPECT_EQ((Scripted{{EIO, ENOENT}}.Run(db_, &failure)), 1) << "a deleted file trips at once";
  EXPECT_NE(failure.find(" was deleted while"), std::string::npos) << failure;
}

TEST_F(FileWatchTest, RunTripsOnDeletionAndStopsOnCancel) {
  auto w = NewFileWatch(db_);
  ASSERT_TRUE(w);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  w->Run(ctx, 5ms, [&](const Error&) { ++calls; });
  stopper.join();
  EXPECT_EQ(calls, 0) << "cancelled without a failure";

  fs::remove(db_);
  std::string failure;
  // This context is never cancelled, so Run returns only because the failure ends it; if it went
  // on polling, the test would hang.
  w->Run(Context::Background(), 5ms, [&](const Error& e) {
    ++calls;
    failure = e.message();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_NE(failure.find(db_ + " was deleted while"), std::string::npos) << failure;
}

}  // namespace
}  // namespace cv::db
