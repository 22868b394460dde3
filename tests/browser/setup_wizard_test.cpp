// The first-run wizard in a real browser against the real program on a
// fresh data folder.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace setup_wizard_flow {

TEST(Browser, SetupWizard) {
  testsupport::TempDir tmp("browser-setup");
  browsertest::RunScriptOnProgram(tmp.path(), "setup_wizard.js");
}

}  // namespace setup_wizard_flow
}  // namespace cv
