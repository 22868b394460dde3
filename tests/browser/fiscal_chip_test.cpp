// The rail's fiscal chip on the real program's sale screen, in a real browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace fiscal_chip_flow {

TEST(Browser, FiscalChip) {
  testsupport::TempDir tmp("browser-fiscal-chip");
  browsertest::SeedSaleItems(tmp.path());
  browsertest::RunScriptOnProgram(tmp.path(), "fiscal_chip.js");
}

}  // namespace fiscal_chip_flow
}  // namespace cv
