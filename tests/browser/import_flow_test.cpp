// The import page of the real program in a real browser.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace import_flow_flow {

TEST(Browser, ImportWelcomePriceListAndSampleShop) {
  testsupport::TempDir tmp("browser-import");
  browsertest::RunScriptOnProgram(tmp.path(), "import_flow.js");
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // The one press the page made loaded the sample shop once.
  auto loads = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'sample_data_loaded'").Get<int64_t>();
  ASSERT_TRUE(loads) << loads.error().message();
  EXPECT_EQ(*loads, 1);
  // The price list went in once, its corrected row at the corrected price.
  auto muffin = (*database)->QueryRow(ctx, "SELECT base_price FROM items WHERE name = 'Blueberry muffin'").Get<int64_t>();
  ASSERT_TRUE(muffin) << muffin.error().message();
  EXPECT_EQ(*muffin, 275);
  auto imports = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'import'").Get<int64_t>();
  ASSERT_TRUE(imports) << imports.error().message();
  EXPECT_EQ(*imports, 1);
}

}  // namespace import_flow_flow
}  // namespace cv
