// The back office's warnings in a real browser, with product databases that
// take no connection.
#include <gtest/gtest.h>

#include "internal/print/fake_printer_test.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace backoffice_problems_flow {

TEST(Browser, BackofficeProblemsReadAsPlainWords) {
  print::FakePrinter closed;  // bound, never listening: every connection is refused
  testsupport::TempDir tmp("browser-backoffice-problems");
  const std::string api = "http://" + closed.addr() + "/api";
  browsertest::RunScriptOnProgram(tmp.path(), "backoffice_problems.js", nullptr, {closed.addr()},
                                  {{"CV_PRODUCT_DB_URLS", api + "," + api + "," + api}});
}

}  // namespace backoffice_problems_flow
}  // namespace cv
