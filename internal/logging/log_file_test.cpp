/*
 * Checks the log file's path choice, the rotating writer's limits, the redacted copy of both log
 * outputs, and the startup line. Several rotation tests use budgets of a few bytes, so that sizes
 * can be counted by hand, and read the resulting files back from a temporary folder. The attach
 * tests work on process-wide state, so they must leave nothing attached for the tests that follow.
 */
#include "internal/logging/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/logging/logger.h"
#include "internal/logging/rotating_writer.h"
#include "internal/logging/startup.h"
#include "tests/support/files.h"

namespace cv::logging {
namespace {

namespace fs = std::filesystem;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::TempDir;

// The platform matters only for an empty value: "Yes" on android still gets the default file,
// while "" there gets none. The last two rows hold paths: a relative one keeps its capitals and
// gains the working folder, and "/var/log/../log/cv.log" loses its detour.
TEST(ResolveFile, Table) {
  std::string cwd = fs::current_path().string();
  struct Case {
    const char* value;
    const char* platform;
    bool wanted;
    std::string path;
  } cases[] = {
      {"", "windows", true, "/d/logs/till.log"},
      {"  ", "windows", true, "/d/logs/till.log"},
      {"", "android", false, ""},
      {"", "ios", false, ""},
      {"OFF", "windows", false, ""},
      {" no ", "windows", false, ""},
      {"0", "windows", false, ""},
      {"False", "windows", false, ""},
      {"ON", "windows", true, "/d/logs/till.log"},
      {"Yes", "android", true, "/d/logs/till.log"},
      {"1", "windows", true, "/d/logs/till.log"},
      {"TRUE", "windows", true, "/d/logs/till.log"},
      {" Logs/My.LOG ", "windows", true, cwd + "/Logs/My.LOG"},
      {"/var/log/../log/cv.log", "windows", true, "/var/log/cv.log"},
  };
  for (const auto& c : cases) {
    auto got = ResolveFile(c.value, "/d", c.platform, "till.log");
    EXPECT_EQ(got.wanted, c.wanted) << '"' << c.value << "\" on " << c.platform;
    if (c.wanted) {
      EXPECT_EQ(got.path, c.path) << c.value;
    }
  }
}

TEST(RotatingWriter, RejectsAnEmptyBudget) {
  TempDir dir;
  auto w = NewRotatingWriter(dir / "till.log", 0, 5);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "logging: invalid rotation budget 5×0");
  EXPECT_FALSE(NewRotatingWriter(dir / "till.log", 10, -1));
}

// Of 6,291,456 bytes only the budget of 5,242,880 reach the file; the other 1,048,576 are dropped,
// yet the count returned covers the whole write, so a caller does not take it for a short one.
TEST(RotatingWriter, OneWriteLargerThanTheBudgetIsCut) {
  TempDir dir;
  auto w = NewRotatingWriter(dir / "logs/till.log", kLogFileMaxBytes, kLogFileMaxFiles);
  ASSERT_TRUE(w) << w.error().message();
  std::string six_mib(6 * 1024 * 1024, 'x');
  auto [n, st] = (*w)->WriteBytes(six_mib);
  EXPECT_TRUE(st);
  EXPECT_EQ(n, six_mib.size()) << "the caller sees its whole write taken";
  EXPECT_EQ(fs::file_size(dir / "logs/till.log"), 5'242'880u);
  EXPECT_FALSE(fs::exists(dir / "logs/till.log.1")) << "an empty file takes the write without rotating";
  EXPECT_EQ(FileMode(dir / "logs/till.log"), 0600u);
  EXPECT_EQ(FileMode(dir / "logs"), 0700u);
}

// Each line is 7 bytes: 4 + 7 = 11 and later 7 + 7 = 14 both exceed 10. With 5 files kept, w8 is
// current, w7 to w4 fill ".1" to ".4", and w1 to w3 fall off with the old content.
TEST(RotatingWriter, KeepsTheNewestFilesAfterManyRotations) {
  TempDir dir;
  const std::string path = dir / "till.log";
  {
    std::ofstream(path) << "old\n";
  }
  auto w = NewRotatingWriter(path, 10, 5);
  ASSERT_TRUE(w);
  // The existing 4 bytes count toward the budget, so already the first write
  // rotates; so does every later one.
  for (int i = 1; i <= 8; ++i) (*w)->Write("w" + std::to_string(i) + "xxxx\n");
  EXPECT_EQ(ReadFile(path), "w8xxxx\n");
  EXPECT_EQ(ReadFile(path + ".1"), "w7xxxx\n");
  EXPECT_EQ(ReadFile(path + ".2"), "w6xxxx\n");
  EXPECT_EQ(ReadFile(path + ".3"), "w5xxxx\n");
  EXPECT_EQ(ReadFile(path + ".4"), "w4xxxx\n");
  EXPECT_FALSE(fs::exists(path + ".5"));
  for (const char* suffix : {"", ".1", ".4"}) EXPECT_EQ(FileMode(path + suffix), 0600u) << suffix;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 5);
}

// 6 + 7 = 13 bytes exceed the budget of 8, and with one file there is no older name to move to, so
// the first line is lost.
TEST(RotatingWriter, SingleFileIsEmptiedInPlace) {
  TempDir dir;
  auto w = NewRotatingWriter(dir / "till.log", 8, 1);
  ASSERT_TRUE(w);
  (*w)->Write("first\n");
  (*w)->Write("second\n");
  EXPECT_EQ(ReadFile(dir / "till.log"), "second\n");
  EXPECT_FALSE(fs::exists(dir / "till.log.1"));
}

// The second write needs 7 + 7 = 14 bytes against a budget of 10, so it must rotate. Making room
// wins over keeping old lines: when neither rename nor copy works, "aaaaaa" is given up and the
// new line is still written.
TEST(RotatingWriter, RefusedRenameFallsBackToCopyAndTruncate) {
  struct Case {
    const char* name;
    bool dir_in_the_way;  // "till.log.1" is a folder, so the copy fails too
    const char* rotated;  // content of till.log.1 afterwards, nullptr when it stays a folder
  } cases[] = {
      {"copy succeeds", false, "aaaaaa\n"},
      {"copy fails as well", true, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "till.log";
    // The inner folder keeps ".1" from being removed like an empty one.
    if (c.dir_in_the_way) fs::create_directories(path + ".1/x");
    auto w = NewRotatingWriter(path, 10, 2, [&](const char* from, const char* to) {
      if (std::string(from) == path) {
        errno = EBUSY;  // held open by another program
        return -1;
      }
      return std::rename(from, to);
    });
    ASSERT_TRUE(w) << c.name;
    (*w)->Write("aaaaaa\n");
    auto [n, st] = (*w)->WriteBytes("bbbbbb\n");
    EXPECT_TRUE(st) << c.name;
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(ReadFile(path), "bbbbbb\n") << c.name << ": the current file is emptied either way";
    if (c.rotated) {
      EXPECT_EQ(ReadFile(path + ".1"), c.rotated) << c.name;
    } else {
      EXPECT_TRUE(fs::is_directory(path + ".1")) << c.name;
    }
  }
}

// A write after Close opens the file again and appends, so a line that arrives late is kept and
// "one" survives.
TEST(RotatingWriter, ReopensAfterClose) {
  TempDir dir;
  auto w = NewRotatingWriter(dir / "till.log", 100, 2);
  ASSERT_TRUE(w);
  (*w)->Write("one\n");
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close()) << "closing twice is harmless";
  (*w)->Write("two\n");
  EXPECT_EQ(ReadFile(dir / "till.log"), "one\ntwo\n");
}

// Points standard error at a file for the life of the object.
class StderrToFile {
 public:
  // Works on descriptor 2 itself, so it also catches output that bypasses std::cerr. The original
  // must be duplicated before dup2 replaces it, or the destructor would have nothing to restore.
  explicit StderrToFile(const std::string& path) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(AttachFile, BothOutputsReachTheFileRedacted) {
  TempDir dir;
  const std::string path = dir / "data/logs/till.log";
  // Declared after dir, so standard error is restored before the folder goes away.
  StderrToFile err(dir / "stderr.txt");
  DetachFile();
  EXPECT_EQ(FilePath(), "") << "nothing attached yet";

  ASSERT_TRUE(AttachFile(path));
  EXPECT_EQ(FilePath(), path);
  // Goes to standard output, while Printf goes to standard error, hence only the token is looked
  // for in stderr.txt. This line appears only if CV_LOG_LEVEL lets INFO through.
  L().Infof("attached with pin={}", 1234);
  Printf("[Backup] upload with token={}", "abc");
  DetachFile();
  EXPECT_EQ(FilePath(), "");
  L().Infof("after detach");
  DetachFile();  // a second detach changes nothing

  std::string file = ReadFile(path);
  EXPECT_NE(file.find("[INFO] attached with pin=[REDACTED]\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" [Backup] upload with token=[REDACTED]\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("after detach"), std::string::npos);
  EXPECT_EQ(file.find("1234"), std::string::npos);
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(dir / "data"), 0700u);
  EXPECT_EQ(ReadFile(dir / "stderr.txt").find("abc"), std::string::npos) << "the console is redacted too";
  EXPECT_NE(ReadFile(dir / "stderr.txt").find("token=[REDACTED]"), std::string::npos);
}

// A regular file stands where the log folder should be, so creating the folder fails. Only the
// start of the message is compared, as the rest depends on the path and the system's error.
TEST(AttachFile, FailureChangesNothing) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  auto st = AttachFile(dir / "blocker/till.log");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("logging: create log dir: mkdir ", 0), 0u) << st.error().message();
  EXPECT_EQ(FilePath(), "");
}

TEST(StartupInfo, Line) {
  StartupInfo empty{.Version = "0.36.3", .GOOS = "windows", .GOARCH = "amd64", .DataDir = R"(C:\Users\a\Corvane)"};
  // The x delimiter is needed because the text itself contains )", which would end a plain raw
  // string.
  EXPECT_EQ(empty.Line(),
            R"x(startup: version=0.36.3 os=windows/amd64 data_dir="C:\\Users\\a\\Corvane" )x"
            R"x(pos_env="none (process environment and compiled defaults)" cloud_host=none enrolled=no )x"
            R"x(store=none role=unknown log_file="off")x");
  StartupInfo full{.Version = "0.36.3", .GOOS = "linux", .GOARCH = "arm64", .DataDir = "/d", .EnvFile = "/e/pos.env",
                   .EndpointURL = " https://cloud.example.com:8443/api ", .Enrolled = true, .StoreID = "store-123456",
                   .Role = "main", .LogFile = "/d/logs/till.log"};
  EXPECT_EQ(full.Line(),
            R"(startup: version=0.36.3 os=linux/arm64 data_dir="/d" pos_env="/e/pos.env" )"
            R"(cloud_host=cloud.example.com:8443 enrolled=yes store=…3456 role=main log_file="/d/logs/till.log")");

  struct HostCase {
    const char* url;
    const char* want;
  } hosts[] = {{"", "none"},       {"   ", "none"},          {"not a url", "invalid"},
               {"localhost:8080", "invalid"}, {"http://[::1]:9/x", "[::1]:9"}, {"http://", "invalid"}};
  for (const auto& h : hosts) EXPECT_EQ(EndpointHost(h.url), h.want) << h.url;

  EXPECT_EQ(StoreSuffix("abc"), "…abc");
  EXPECT_EQ(StoreSuffix(" abcd "), "…abcd");
  // These four letters take 8 bytes in UTF-8; a cut to four bytes would keep only "Üß".
  EXPECT_EQ(StoreSuffix("shop-ÄÖÜß"), "…ÄÖÜß") << "characters, not bytes";
  EXPECT_EQ(StoreSuffix(""), "none");

  // The remembered record keeps the full store id; the printed line shortens it.
  RememberStartup(full);
  EXPECT_EQ(RememberedStartup().StoreID, "store-123456");
}

}  // namespace
}  // namespace cv::logging
