// The import page of the real program in a real browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace import_flow_flow {

TEST(Browser, ImportWelcomePriceListAndSampleShop) {
  testsupport::TempDir tmp("browser-import");
  // The program's temporary folder is one of the test's own, to see what it
  // leaves there.
  const std::string program_tmp = tmp.path() + "/tmp";
  std::filesystem::create_directories(program_tmp);
  browsertest::RunScriptOnProgram(tmp.path(), "import_flow.js", nullptr, {}, {{"TMPDIR", program_tmp}});
  // The script previewed the price list in two languages and imported it
  // once: the preview it did not import stays staged until the program
  // stops, and goes with it.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(program_tmp)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "left in the program's temporary folder";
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
