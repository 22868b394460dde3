// A new shop in a real browser against the real program on a fresh data
// folder: the first run, signing in by PIN, adding a cashier on the staff
// screen, signing out, the cashier signing in and being refused the staff
// screen, the idle lock sending the till back to the PIN pad, and the
// Arabic PIN pad and the rail in two window sizes and two languages.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace staff_flow_flow {

TEST(Browser, NewShopStaffFlow) {
  testsupport::TempDir tmp("browser-staff");
  browsertest::RunScriptOnProgram(tmp.path(), "staff_flow.js");
}

}  // namespace staff_flow_flow
}  // namespace cv
