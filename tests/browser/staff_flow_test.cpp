// A new shop in a real browser against the real program on a fresh data
// folder: the first run, signing in by PIN, adding a cashier on the staff
// screen, signing out, the cashier signing in and being refused the staff
// screen, the idle lock sending the till back to the PIN pad, and the
// Arabic PIN pad and the rail in two window sizes and two languages.
#include <gtest/gtest.h>
#include <signal.h>


#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(Browser, NewShopStaffFlow) {
  testsupport::TempDir tmp("browser-staff");
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();

  auto [status, output] = browsertest::RunScriptAt(url, "staff_flow.js");
  EXPECT_EQ(status, 0) << output;

  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(30s), 0) << till.Output();
}

}  // namespace
}  // namespace cv
