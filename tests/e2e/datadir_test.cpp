// The data folder of a running server: its lock against a second server, its
// log file, and the watchdog that stops a server whose database went away.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/support/process.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FileMode;
using testsupport::ReadFile;
using namespace std::chrono_literals;

// A working folder with the data folder "data" in it, removed afterwards.
class Folder {
 public:
  explicit Folder(const std::string& label) : tmp_(label), root(tmp_.path()), data(root + "/data") {}
  ProcessOptions Options() const { return {.env = {{"CV_DATA_DIR", data}}, .cwd = root}; }

 private:
  testsupport::TempDir tmp_;

 public:
  const std::string root;
  const std::string data;
};

constexpr const char* kStarted = "startup: version=0.36.3";

TEST(DataFolder, SecondServerOnTheSameFolderIsRefused) {
  Folder f("lock");
  Process first(PosBinary(), f.Options());
  ASSERT_TRUE(first.WaitForOutput(kStarted, testsupport::kHangLimit)) << first.Output();
  EXPECT_EQ(ReadFile(f.data + "/.corvane.lock"), "pid=" + std::to_string(first.pid()) + "\n");
  EXPECT_EQ(FileMode(f.data), 0700u) << "the data folder holds PIN hashes and customer data";
  EXPECT_EQ(FileMode(f.data + "/corvane-pos.db"), 0600u);
  EXPECT_EQ(first.Output().find("data-folder watchdog not started"), std::string::npos) << first.Output();

  // The log file has the start-up line, with itself named in it. The line
  // reaches the console a moment before the file, so the file is given a while.
  const std::string log_file = f.data + "/logs/till.log";
  std::string logged;
  testsupport::Eventually([&] { return (logged = ReadFile(log_file)).find(std::string(kStarted)) != std::string::npos; });
  EXPECT_NE(logged.find(std::string(kStarted)), std::string::npos) << logged;
  EXPECT_NE(logged.find("log_file=\"" + log_file + "\""), std::string::npos) << logged;
  EXPECT_EQ(FileMode(log_file), 0600u);
  // Everything the start made is owner-only, the plug-in folders included.
  for (const char* dir : {"/plugins/cache", "/plugins/tmp"}) EXPECT_TRUE(fs::is_directory(f.data + dir)) << dir;
  for (const auto& e : fs::recursive_directory_iterator(f.data)) {
    EXPECT_EQ(FileMode(e.path().string()), e.is_directory() ? 0700u : 0600u) << e.path();
  }

  {
    Process second(PosBinary(), f.Options());
    ASSERT_EQ(second.Wait(testsupport::kHangLimit), 1) << second.Output();
    EXPECT_NE(second.Output().find("[ERROR] server stopped: another Corvane server is already running against " +
                                   f.data +
                                   " — refusing to start a second instance against the same data (cv-docs#1097): "
                                   "data directory is already locked by another running instance"),
              std::string::npos)
        << second.Output();
  }
  EXPECT_FALSE(first.Wait(0ms)) << "the first server is not disturbed";
  EXPECT_EQ(ReadFile(f.data + "/.corvane.lock"), "pid=" + std::to_string(first.pid()) + "\n");

  // A crash leaves the file but no lock: the next server starts and marks it.
  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(testsupport::kHangLimit));
  Process third(PosBinary(), f.Options());
  ASSERT_TRUE(third.WaitForOutput(kStarted, testsupport::kHangLimit)) << third.Output();
  EXPECT_EQ(ReadFile(f.data + "/.corvane.lock"), "pid=" + std::to_string(third.pid()) + "\n");
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(testsupport::kHangLimit), 0) << third.Output();
}

TEST(DataFolder, WatchdogStopsAServerWhoseDatabaseWentAway) {
  // Both servers run side by side: the watchdog looks every 30 s.
  Folder deleted("wd-del"), replaced("wd-rep");
  Process on_deleted(PosBinary(), deleted.Options());
  Process on_replaced(PosBinary(), replaced.Options());
  // Only a server that has finished starting is the watchdog's: one whose
  // database goes while it is still loading stops on that load instead.
  ASSERT_TRUE(on_deleted.WaitForOutput("listening on ", testsupport::kHangLimit)) << on_deleted.Output();
  ASSERT_TRUE(on_replaced.WaitForOutput("listening on ", testsupport::kHangLimit)) << on_replaced.Output();

  fs::remove(deleted.data + "/corvane-pos.db");
  fs::copy_file(replaced.data + "/corvane-pos.db", replaced.data + "/copy.db");
  fs::rename(replaced.data + "/copy.db", replaced.data + "/corvane-pos.db");

  const std::string tail = " while the server was running — stopping so it does not serve from a deleted database "
                           "(cv-docs#5049)";
  struct Case {
    Process* p;
    std::string message;
  } cases[] = {
      {&on_deleted, "the till's file " + deleted.data + "/corvane-pos.db was deleted" + tail},
      {&on_replaced, "the till's file " + replaced.data + "/corvane-pos.db was deleted or replaced" + tail},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.p->Wait(testsupport::kHangLimit), 1) << c.p->Output();
    std::string out = c.p->Output();
    EXPECT_NE(out.find("[ERROR] " + c.message + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[ERROR] server stopped: " + c.message + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace cv::e2e
