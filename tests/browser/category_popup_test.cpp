// The category popup of the real program in a real browser, on a till whose
// 20,000 items carry no category (a price list imported without a category
// column): one tile, its popup a page at a time, the rest by scrolling.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace category_popup_flow {

TEST(Browser, CategoryPopupOfTwentyThousandItems) {
  testsupport::TempDir tmp("browser-category-popup");
  browsertest::SeedPriceList(tmp.path(), 20000, "category_tabs");
  browsertest::RunScriptOnProgram(tmp.path(), "category_popup.js");
}

}  // namespace category_popup_flow
}  // namespace cv
