// The back office's long lists of the real program in a real browser, on a
// till of 20,000 items: the catalogue, the stock screen, the stock-take and
// the item pickers a page at a time, the rest by scrolling, the search
// reaching every item.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace long_lists_flow {

TEST(Browser, BackOfficeListsOfTwentyThousandItems) {
  testsupport::TempDir tmp("browser-long-lists");
  browsertest::SeedPriceList(tmp.path(), 20000, "category_tabs");
  browsertest::RunScriptOnProgram(tmp.path(), "long_lists.js");
}

}  // namespace long_lists_flow
}  // namespace cv
