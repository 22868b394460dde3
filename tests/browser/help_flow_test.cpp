// The manual and an issue report in a real browser against the real program
// on a fresh data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace help_flow_flow {

TEST(Browser, HelpAndIssueReport) {
  testsupport::TempDir tmp("browser-help");
  browsertest::RunScriptOnProgram(tmp.path(), "help_flow.js");

  // Both reports wait in the data folder for the cloud.
  int bundles = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/data/issue-reports/pending")) {
    bundles += std::filesystem::exists(e.path() / "meta.json");
  }
  EXPECT_EQ(bundles, 2);
}

}  // namespace help_flow_flow
}  // namespace cv
