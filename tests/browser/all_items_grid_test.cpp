// The sale screen's all-items grid of the real program in a real browser, on
// a till of 20,000 items shown as one grid with filter chips: the grid a page
// at a time, the rest by scrolling, to the last item.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace all_items_grid_flow {

TEST(Browser, AllItemsGridOfTwentyThousandItems) {
  testsupport::TempDir tmp("browser-all-items-grid");
  browsertest::SeedPriceList(tmp.path(), 20000, "all_filter_chips");
  browsertest::RunScriptOnProgram(tmp.path(), "all_items_grid.js");
}

}  // namespace all_items_grid_flow
}  // namespace cv
