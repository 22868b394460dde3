// The main till's pairing code panel in a real browser against the real program.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace pairing_panel_flow {

TEST(Browser, PairingCodePanel) {
  testsupport::TempDir tmp("browser-pairing");
  browsertest::RunScriptOnProgram(tmp.path(), "pairing_panel.js");
}

}  // namespace pairing_panel_flow
}  // namespace cv
