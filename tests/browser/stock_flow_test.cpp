// The stock screen of the real program in a real browser.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace stock_flow_flow {

TEST(Browser, StockReceiveAndCount) {
  testsupport::TempDir tmp("browser-stock");
  browsertest::RunScriptOnProgram(tmp.path(), "stock_flow.js");
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // What the screen showed is what the till stored: 10 in, one count of -2.
  auto level = (*database)
                   ->QueryRow(ctx, "SELECT n.quantity FROM inventory n JOIN items i ON i.id = n.item_id WHERE i.name = 'Tea'")
                   .Get<double>();
  ASSERT_TRUE(level) << level.error().message();
  EXPECT_DOUBLE_EQ(*level, 8);
  auto moves = (*database)
                   ->QueryRow(ctx, "SELECT group_concat(m.type || ' ' || m.quantity, ', ') FROM "
                                   "(SELECT * FROM stock_movements ORDER BY created_at, type DESC) m "
                                   "JOIN items i ON i.id = m.item_id WHERE i.name = 'Tea'")
                   .Get<std::string>();
  ASSERT_TRUE(moves) << moves.error().message();
  EXPECT_EQ(*moves, "receive 10.0, count -2.0");
}

}  // namespace stock_flow_flow
}  // namespace cv
