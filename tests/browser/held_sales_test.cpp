// Held sales of the real program in a real browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace held_sales_flow {

TEST(Browser, HeldSales) {
  testsupport::TempDir tmp("browser-held");
  browsertest::SeedSaleItems(tmp.path());
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "held_sales.js");
}

}  // namespace held_sales_flow
}  // namespace cv
