/*
 * Checks which names Owns accepts and what PruneOlderThan deletes, leaves and reports. The prune
 * tests work in a private folder: Temp redirects the global TempDir to it, and files are given
 * exact modification times around a cut-off. Because TempDir is shared by the whole process, these
 * tests must not run beside others in threads.
 */
#include "internal/stagedupload/stagedupload.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "tests/support/files.h"

namespace cv::stagedupload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(Owns, ThePatternsOfUploadsAndImports) {
  struct Case {
    const char* name;
    bool owned;
  } cases[] = {
      {"cv-view-upload-123.upload", true},
      {"cv-import-abc.upload", true},
      {"cv-import-stage-1.upload", true},  // also "cv-import-*.upload"
      {"cv-bkp-x1.db", true},
      {"cv-bkp-.db", true},  // an empty run
      {"cv-bkp-docs-9.zip", true},
      {"cv-import-.upload", true},
      {"cv-import-1.tmp", false},
      {"cv-import-1.upload.part", false},
      {"cv-upload-abc", false},  // the multipart reader's own files
      {"xcv-import-1.upload", false},
      {"cv-bkp-docs-1.db.zip", true},
      {"cv-import.upload", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Owns(c.name), c.owned) << c.name;
}

// A temporary folder of its own, put in place of the system's for one test.
class Temp {
 public:
  // The stored function captures this, so the object has to stay where it is while TempDir points
  // to it. The destructor puts the old function back before the folder member is destroyed.
  Temp() : saved_(TempDir) {
    TempDir = [this] { return dir_.path(); };
  }
  ~Temp() { TempDir = saved_; }

  // A file of size bytes last modified at mtime.
  std::string Put(const std::string& name, Time mtime, size_t size = 3) const {
    std::string p = dir_ / name;
    // The unnamed stream is closed at the end of this statement, so no late write can change the
    // time that Touch sets next.
    std::ofstream(p) << std::string(size, 'x');
    Touch(p, mtime);
    return p;
  }
  static void Touch(const std::string& p, Time mtime) {
    // The count is taken as nanoseconds: 1500000000 splits into 1 second and 500000000
    // nanoseconds. The two equal entries set access and modification time, and a link is stamped
    // itself, not its target.
    auto ns = mtime.time_since_epoch().count();
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      out.push_back(e.path().lexically_relative(dir_.path()).string());
    }
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_{"stagedupload"};
  std::function<std::string()> saved_;
};

TEST(PruneOlderThan, OwnedRegularFilesBeforeTheCutoff) {
  Temp tmp;
  // Whole seconds, so that a file system with coarse timestamps still stores the cut-off exactly
  // and the file set to it tests the strict comparison.
  const Time cutoff = std::chrono::floor<std::chrono::seconds>(clock::Now()) - 24h;
  tmp.Put("cv-import-stage-at.upload", cutoff);                     // at the cut-off: stays
  tmp.Put("cv-import-stage-old.upload", cutoff - 1s, 100);          // both import patterns, counted once
  tmp.Put("cv-bkp-.db", cutoff - 48h, 20);
  tmp.Put("cv-view-upload-new.upload", cutoff + 1h);
  tmp.Put("cv-import-1.tmp", cutoff - 48h);                          // not ours
  tmp.Put("cv-import-1.upload.part", cutoff - 48h);
  fs::create_directory(tmp.path() + "/cv-import-x.upload");         // a folder, whatever its age
  Temp::Touch(tmp.path() + "/cv-import-x.upload", cutoff - 48h);
  tmp.Put("cv-import-x.upload/cv-import-inner.upload", cutoff - 48h);  // not looked in
  std::string target = tmp.Put("target", cutoff - 48h);
  fs::create_symlink(target, tmp.path() + "/cv-import-link.upload");  // a link: neither it nor its file
  Temp::Touch(tmp.path() + "/cv-import-link.upload", cutoff - 48h);

  PruneResult r = PruneOlderThan(cutoff);
  EXPECT_FALSE(r.Err) << r.Err->message();
  // The old staged import with 100 bytes and the "cv-bkp-.db" with 20 bytes make 2 files and 120
  // bytes.
  EXPECT_EQ(r.Removed, 2);
  EXPECT_EQ(r.Freed, 120);
  EXPECT_THAT(tmp.Left(), ElementsAre("cv-import-1.tmp", "cv-import-1.upload.part", "cv-import-link.upload",
                                      "cv-import-stage-at.upload", "cv-import-x.upload",
                                      "cv-import-x.upload/cv-import-inner.upload", "cv-view-upload-new.upload",
                                      "target"));

  r = PruneOlderThan(cutoff);
  EXPECT_EQ(r.Removed, 0) << "nothing left to prune";
}

TEST(PruneOlderThan, AMissingFolderIsNoErrorAnUnreadableOneIs) {
  Temp tmp;
  std::string missing = tmp.path() + "/gone";
  // The lambda refers to a local string; that is enough because no prune runs after the test body,
  // and Temp still restores the function it saved at the start.
  TempDir = [&] { return missing; };
  PruneResult r = PruneOlderThan(clock::Now());
  EXPECT_EQ(r.Removed, 0);
  EXPECT_FALSE(r.Err);

  // Opening a regular file as a folder fails even for root, whom permission bits would not stop.
  std::string file = tmp.Put("not-a-folder", clock::Now());
  TempDir = [&] { return file; };
  r = PruneOlderThan(clock::Now());
  EXPECT_EQ(r.Removed, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "open " + file + ": not a directory");
}

}  // namespace
}  // namespace cv::stagedupload
