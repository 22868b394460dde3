// The receipt designer in a real browser against the real program, and what
// the flow left in the data folder.
#include <gtest/gtest.h>
#include <stb_image.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace receipt_designer_flow {

TEST(Browser, ReceiptDesigner) {
  testsupport::TempDir tmp("browser-receipt-designer");
  browsertest::RunScriptOnProgram(tmp.path(), "receipt_designer.js");
  int w = 0, h = 0, n = 0;
  const std::string logo = tmp.path() + "/data/public/assets/logo/receipt-logo.png";
  ASSERT_TRUE(stbi_info(logo.c_str(), &w, &h, &n)) << "the uploaded logo is a picture in the data folder";
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 40);
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto header = (*database)->QueryRow(ctx, "SELECT value FROM settings WHERE key = 'receipt.header1'").Get<std::string>();
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(*header, "Fresh bread daily");
}

}  // namespace receipt_designer_flow
}  // namespace cv
