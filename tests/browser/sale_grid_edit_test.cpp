// The sale screen's in-place edit mode of the real program in a real
// browser: what a press that wobbles does, moving a tile's item to another
// category, and the lock on a till whose main till does not answer (with the
// confirmation an additional till asks before it becomes a kiosk).
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"
#include "tests/support/loopback_socket.h"

namespace cv {
namespace sale_grid_edit_flow {

TEST(Browser, SaleGridEdit) {
  testsupport::TempDir tmp("browser-grid-edit");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    for (std::string_view sql : {
             "INSERT INTO categories (id, name) VALUES ('cat-coffee', 'Coffee'), ('cat-bakery', 'Bakery')",
             "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active) VALUES "
             "('item-beans', 'BEANS', 'Coffee beans', 1200, 'tax_std', 'cat-coffee', 1), "
             "('item-tea', 'TEA', 'Green tea', 350, 'tax_std', 'cat-coffee', 1), "
             "('item-bun', 'BUN', 'Cinnamon bun', 280, 'tax_std', 'cat-bakery', 1), "
             "('item-milk', 'MILK', 'Milk', 210, 'tax_red', NULL, 1)",
             "INSERT INTO settings (key, value) VALUES ('sale.browsing_mode', 'strip_overflow')",
             // The pairing this till will hold once it follows a main till;
             // the start moves the bearer out of the database.
             "INSERT INTO settings (key, value) VALUES ('sync.bearer', 'bearer-of-till-2')",
         }) {
      ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
    }
  }
  // A loopback port nobody listens on, below the kernel's own range so no
  // retrying client connects to itself there: the main till that does not answer.
  const int dead_port = testsupport::FreeLoopbackPort();
  ASSERT_NE(dead_port, 0);
  auto follow_dead_main_till = [&] {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT OR REPLACE INTO settings (key, value) VALUES "
                                  "('sync.primary_url', ?), ('sync.till_id', 'till-2')",
                                  "http://127.0.0.1:" + std::to_string(dead_port)));
  };
  browsertest::RunScriptOnProgram(tmp.path(), "sale_grid_edit.js", follow_dead_main_till);
}

}  // namespace sale_grid_edit_flow
}  // namespace cv
