// Translate mode and the translations editor of the real program in a real browser.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace translate_flow_flow {

using namespace std::chrono_literals;

TEST(Browser, TranslateModeFlow) {
  testsupport::TempDir tmp("browser-translate");
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();

  auto [status, output] = browsertest::RunScriptAt(url, "translate_flow.js");
  EXPECT_EQ(status, 0) << output;

  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace translate_flow_flow
}  // namespace cv
