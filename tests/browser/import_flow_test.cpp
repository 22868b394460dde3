// The import page of the real program in a real browser.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace import_flow_flow {

TEST(Browser, ImportWelcomeAndSampleShop) {
  testsupport::TempDir tmp("browser-import");
  browsertest::RunScriptOnProgram(tmp.path(), "import_flow.js");
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // The one press the page made loaded the sample shop once.
  auto loads = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'sample_data_loaded'").Get<int64_t>();
  ASSERT_TRUE(loads) << loads.error().message();
  EXPECT_EQ(*loads, 1);
}

}  // namespace import_flow_flow
}  // namespace cv
