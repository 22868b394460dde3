// The manual and an issue report in a real browser against the real program
// on a fresh data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(Browser, HelpAndIssueReport) {
  testsupport::TempDir tmp("browser-help");
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();

  auto [status, output] = browsertest::RunScriptAt(url, "help_flow.js");
  EXPECT_EQ(status, 0) << output;

  // Both reports wait in the data folder for the cloud.
  int bundles = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/data/issue-reports/pending")) {
    bundles += std::filesystem::exists(e.path() / "meta.json");
  }
  EXPECT_EQ(bundles, 2);

  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(30s), 0) << till.Output();
}

}  // namespace
}  // namespace cv
