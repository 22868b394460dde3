// The program's entry: command line, configuration errors and the stop on signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

// CV_DEMO holds a value that would stop a normal start with status 1, so status 0 shows that the
// version is answered before the configuration is checked. The empty working folder shows that
// nothing was written there.
TEST(Boot, VersionPrintsAndTouchesNothing) {
  testsupport::TempDir tmp("e2e-version");
  const std::string& dir = tmp.path();
  Process p(PosBinary(), {.args = {"--version"}, .env = {{"CV_DEMO", "not-a-bool"}}, .cwd = dir});
  ASSERT_EQ(p.Wait(testsupport::kHangLimit), 0);
  EXPECT_EQ(p.Output(), "0.36.3\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no data folder made, no env file read";
}

TEST(Boot, SignalsStopTheServerWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    testsupport::TempDir tmp("e2e-signal");
    const std::string& dir = tmp.path();
    // "--version" with a further argument is not the version query: it starts the server.
    Process p(PosBinary(), {.args = {"--version", "extra"}, .cwd = dir});
    // Waits until the program reports its start. A signal sent earlier could meet the default
    // action, which kills the process instead of letting it stop with status 0.
    ASSERT_TRUE(p.WaitForOutput("Corvane POS starting...", testsupport::kHangLimit)) << p.Output();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(testsupport::kHangLimit), 0) << "signal " << sig << "\n" << p.Output();
  }
}

TEST(Boot, ConfigurationErrorStopsWithStatusOne) {
  testsupport::TempDir tmp("e2e-demo");
  const std::string& dir = tmp.path();
  Process p(PosBinary(), {.env = {{"CV_DEMO", "yes"}}, .cwd = dir});
  ASSERT_EQ(p.Wait(testsupport::kHangLimit), 1);
  EXPECT_NE(p.Output().find(R"([ERROR] server stopped: CV_DEMO="yes" is not a boolean)"), std::string::npos)
      << p.Output();
}

TEST(Boot, EnvFileFillsButNeverOverridesTheEnvironment) {
  testsupport::TempDir tmp("e2e-envfile");
  const std::string& dir = tmp.path();
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the program starts in that folder.
  std::ofstream(dir + "/pos.env") << "CV_DEMO=maybe\n";
  {
    Process p(PosBinary(), {.cwd = dir});
    ASSERT_EQ(p.Wait(testsupport::kHangLimit), 1) << "the file's bad CV_DEMO is read";
  }
  {
    // The same bad pos.env is still in the folder. The start succeeds only because the environment
    // already sets CV_DEMO, so the file's "maybe" is not used.
    Process p(PosBinary(), {.env = {{"CV_DEMO", "false"}}, .cwd = dir});
    ASSERT_TRUE(p.WaitForOutput("Corvane POS starting...", testsupport::kHangLimit));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(testsupport::kHangLimit), 0) << "the environment's value wins";
  }
  std::ofstream(dir + "/other.env") << "CV_DEMO=nope\n";
  {
    Process p(PosBinary(), {.env = {{"CV_ENV_FILE", dir + "/other.env"}}, .cwd = dir});
    EXPECT_EQ(p.Wait(testsupport::kHangLimit), 1) << "CV_ENV_FILE names the file";
  }
}

}  // namespace
}  // namespace cv::e2e
