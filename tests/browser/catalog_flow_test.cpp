// The catalogue screens of the real program in a real browser.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace catalog_flow_flow {

TEST(Browser, CatalogFlow) {
  testsupport::TempDir tmp("browser-catalog");
  browsertest::RunScriptOnProgram(tmp.path(), "catalog_flow.js");
  // The repricing left its trace in the till's books.
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto price = (*database)
                   ->QueryRow(ctx, "SELECT h.price FROM price_history h JOIN items i ON i.id = h.item_id "
                                   "WHERE i.name = 'Tea' AND h.ends_at IS NULL")
                   .Get<int64_t>();
  ASSERT_TRUE(price) << price.error().message();
  EXPECT_EQ(*price, 260);
}

}  // namespace catalog_flow_flow
}  // namespace cv
