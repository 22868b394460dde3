#include "catimport/importstage/importstage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "tests/support/files.h"

namespace cv::importstage {
namespace {

using namespace std::chrono_literals;

// Staged files land in a folder of the test's own.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  std::string stage(const std::string& bytes, std::string_view owner = "") {
    upload::MemoryUpload in(bytes);
    auto id = stageCatalogUploadFor(in, owner);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }

  testsupport::TempDir dir_{"importstage"};
  std::optional<std::string> saved_;
};

TEST_F(Staging, TakeOnceByItsOwner) {
  std::string id = stage("Name,Price\nTea,1\n", "plugin:com.example.import/csv/user-7");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto names = files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("cv-import-stage-") && names[0].ends_with(".upload")) << names[0];

  // Another owner (the catalogue import's empty one included) sees nothing and changes nothing.
  EXPECT_FALSE(takeStagedCatalogUploadFor(id, ""));
  EXPECT_FALSE(takeStagedCatalogUploadFor(id, "plugin:com.example.import/csv/user-8"));
  auto path = takeStagedCatalogUploadFor(id, "plugin:com.example.import/csv/user-7");
  ASSERT_TRUE(path);
  EXPECT_EQ(testsupport::ReadFile(*path), "Name,Price\nTea,1\n");
  EXPECT_EQ(testsupport::FileMode(*path), 0600u);
  EXPECT_FALSE(takeStagedCatalogUploadFor(id, "plugin:com.example.import/csv/user-7"));

  // Handed back, it can be taken again, under the owner given now.
  restageCatalogUploadFor(id, *path, "");
  EXPECT_EQ(takeStagedCatalogUploadFor(id, ""), path);
  restageCatalogUploadFor(id, *path, "");
  discardStagedCatalogUploadFor(id, "other");
  EXPECT_TRUE(std::filesystem::exists(*path));
  discardStagedCatalogUploadFor(id, "");
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_FALSE(takeStagedCatalogUploadFor("0123456789abcdef0123456789abcdef", ""));
}

// A stopping program deletes what it staged; a file a commit has taken is
// that commit's, and stays.
TEST_F(Staging, AStopDeletesWhatIsStillStaged) {
  std::string left = stage("left", "");
  std::string other = stage("other", "plugin:com.example.import/csv/user-7");
  auto committing = takeStagedCatalogUploadFor(stage("committing"), "");
  ASSERT_TRUE(committing);
  ASSERT_EQ(files().size(), 3u);

  EXPECT_EQ(discardAllStagedCatalogUploads(), 2u);
  EXPECT_EQ(files(), std::vector<std::string>{std::filesystem::path(*committing).filename().string()});
  EXPECT_FALSE(takeStagedCatalogUploadFor(left, ""));
  EXPECT_FALSE(takeStagedCatalogUploadFor(other, "plugin:com.example.import/csv/user-7"));
  EXPECT_EQ(discardAllStagedCatalogUploads(), 0u);
  ::unlink(committing->c_str());
}

// The request's own file (a form's spilled part) becomes the staged copy
// without a copy and outlives the request's name for it; a file that cannot
// be given a second name is copied from its upload.
TEST_F(Staging, TheRequestsOwnFileIsStagedWithoutACopy) {
  const std::string received = dir_ / "cv-upload-abc123";
  testsupport::WriteTextFile(received, "Name,Price\nTea,1\n");
  ASSERT_EQ(::chmod(received.c_str(), 0600), 0);
  auto up = upload::FileUpload::Open(received);
  ASSERT_TRUE(up) << up.error().message();
  auto id = stageCatalogUploadFileFor(received, **up, "");
  ASSERT_TRUE(id) << id.error().message();
  auto path = takeStagedCatalogUploadFor(*id, "");
  ASSERT_TRUE(path);
  const std::string name = std::filesystem::path(*path).filename().string();
  EXPECT_TRUE(name.starts_with("cv-import-stage-") && name.ends_with(".upload")) << name;
  struct stat a{}, b{};
  ASSERT_EQ(::stat(received.c_str(), &a), 0);
  ASSERT_EQ(::stat(path->c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the file was copied";
  ::unlink(received.c_str());  // the request ends
  EXPECT_EQ(testsupport::ReadFile(*path), "Name,Price\nTea,1\n");
  EXPECT_EQ(testsupport::FileMode(*path), 0600u);
  ::unlink(path->c_str());

  upload::MemoryUpload in("Name\nCopied\n");
  auto copied = stageCatalogUploadFileFor(dir_ / "gone", in, "");
  ASSERT_TRUE(copied) << copied.error().message();
  path = takeStagedCatalogUploadFor(*copied, "");
  ASSERT_TRUE(path);
  EXPECT_EQ(testsupport::ReadFile(*path), "Name\nCopied\n");
  ::unlink(path->c_str());
  EXPECT_TRUE(files().empty());
}

TEST_F(Staging, TheHourAndTheSweep) {
  clock::ScopedPin pin(clock::Now());
  std::string old = stage("old");
  std::string kept = stage("kept");
  std::string restaged = stage("restaged");
  pin.Advance(30min);
  auto path = takeStagedCatalogUploadFor(restaged, "");
  ASSERT_TRUE(path);
  restageCatalogUploadFor(restaged, *path, "");  // a fresh hour from here
  pin.Advance(31min);
  // Older than an hour, but nothing was staged since: still there.
  auto kept_path = takeStagedCatalogUploadFor(kept, "");
  ASSERT_TRUE(kept_path);
  ::unlink(kept_path->c_str());
  // The next staging, of any owner, sweeps what is older than an hour.
  std::string fresh = stage("fresh", "someone");
  EXPECT_FALSE(takeStagedCatalogUploadFor(old, ""));
  EXPECT_TRUE(takeStagedCatalogUploadFor(restaged, ""));
  EXPECT_TRUE(takeStagedCatalogUploadFor(fresh, "someone"));
  // The swept file is gone; the two taken ones are the test's to delete.
  EXPECT_EQ(files().size(), 2u);
}

// An upload of zeros with a little data at its end, made up as it is read: a
// gibibyte costs no disk and no kernel time, and its staged copy is sparse.
class ZerosUpload final : public upload::ReadSeeker {
 public:
  explicit ZerosUpload(int64_t size) : size_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    std::fill_n(buf.data(), n, '\0');
    for (int64_t at = std::max(pos_, size_ - 3); at < pos_ + static_cast<int64_t>(n); ++at) buf[at - pos_] = 'z';
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  Status Seek(int64_t offset) override {
    pos_ = offset;
    return Ok();
  }

 private:
  int64_t size_, pos_ = 0;
};

TEST_F(Staging, TheOneGibibyteCap) {
  ZerosUpload at_cap(kStagingCap);
  auto id = stageCatalogUploadFor(at_cap, "");
  ASSERT_TRUE(id) << id.error().message();
  auto path = takeStagedCatalogUploadFor(*id, "");
  ASSERT_TRUE(path);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kStagingCap);
  EXPECT_LT(st.st_blocks * 512, int64_t{1} << 20);  // the zeros were not written out
  char tail[4] = {};
  int fd = ::open(path->c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, tail, 4, kStagingCap - 4), 4);
  ::close(fd);
  EXPECT_EQ(std::string(tail, 4), std::string("\0zzz", 4));
  ::unlink(path->c_str());

  ZerosUpload over(kStagingCap + 1);
  auto refused = stageCatalogUploadFor(over, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "upload exceeds the 1073741824-byte staging cap");
  EXPECT_TRUE(files().empty());
}

TEST_F(Staging, FailuresLeaveNothing) {
  struct Broken final : upload::ReadSeeker {
    bool seek_fails;
    explicit Broken(bool s) : seek_fails(s) {}
    Result<size_t> Read(std::span<char>) override { return Fail(Error("unreadable")); }
    Status Seek(int64_t) override { return seek_fails ? Fail(Error("no seek")) : Ok(); }
  };
  Broken no_seek(true), no_read(false);
  EXPECT_EQ(stageCatalogUploadFor(no_seek, "").error().message(), "seek upload for staging: no seek");
  EXPECT_EQ(stageCatalogUploadFor(no_read, "").error().message(), "stage upload: copy=unreadable close=<nil>");
  EXPECT_TRUE(files().empty());

  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  upload::MemoryUpload in("x");
  auto r = stageCatalogUploadFor(in, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create staging file: ")) << r.error().message();
}

TEST(CommitReservations, OneHolderAtATime) {
  const std::string key(64, 'a');
  std::atomic<int> won{0};
  std::vector<std::optional<CommitReservation>> held(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < held.size(); ++i) {
      threads.emplace_back([&, i] {
        held[i] = reserveImportCommit(key);
        if (held[i]) ++won;
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_FALSE(reserveImportCommit(key));
  for (auto& h : held) {
    if (h) releaseImportCommit(*h);
  }
  auto again = reserveImportCommit(key);
  ASSERT_TRUE(again);
  EXPECT_FALSE(reserveImportCommit(key));
  {
    CommitReservation gone = std::move(*again);
  }  // released by going out of scope
  EXPECT_TRUE(reserveImportCommit(key));
  // Keys of other kinds never meet.
  EXPECT_TRUE(reserveImportCommit(std::string("api-import\0com.example\0csv", 26)));
}

TEST(CommitReservations, LapseAndRefresh) {
  clock::ScopedPin pin(clock::Now());
  const std::string key = "lapse-key";
  auto first = reserveImportCommit(key);
  ASSERT_TRUE(first);
  pin.Advance(100s);
  EXPECT_TRUE(first->Refresh());  // a long commit keeps its key
  pin.Advance(100s);
  EXPECT_FALSE(reserveImportCommit(key));
  pin.Advance(21s);
  // 121 s without a refresh: the key lapses at the next reservation.
  auto second = reserveImportCommit(key);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->Refresh());  // the first commit learns it must stop
  // Its late release does not free the key of the commit that came next.
  releaseImportCommit(*first);
  first.reset();
  EXPECT_FALSE(reserveImportCommit(key));
  EXPECT_TRUE(second->Refresh());
}

TEST(HashImportUpload, ContentAndPosition) {
  upload::MemoryUpload abc("abc");
  char c = 0;
  ASSERT_TRUE(abc.Read(std::span<char>(&c, 1)));
  auto h = hashImportUpload(abc);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(abc.Read(std::span<char>(&c, 1)));
  EXPECT_EQ(c, 'a');  // back at its first byte
  upload::MemoryUpload same("abc");
  EXPECT_EQ(*hashImportUpload(same), *h);
  upload::MemoryUpload empty("");
  EXPECT_EQ(*hashImportUpload(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace cv::importstage
