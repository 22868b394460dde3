// The category popup of the real program in a real browser, on a till whose
// 20,000 items carry no category (a price list imported without a category
// column): one tile, its popup a page at a time, the rest by scrolling.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace category_popup_flow {

TEST(Browser, CategoryPopupOfTwentyThousandItems) {
  testsupport::TempDir tmp("browser-category-popup");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // "Item 00000" to "Item 19999", none in a category, the grid in category tiles.
    auto st = db::WithTx(ctx, **database, [&](db::Tx& tx) -> Status {
      for (int i = 0; i < 20000; ++i) {
        int n = (i * 7919) % 20000;
        auto r = tx.Exec(ctx,
                         "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                         "(?, ?, ?, ?, 'tax_std', 1)",
                         fmt::format("item-{:05}", i), fmt::format("SKU-{:05}", n), fmt::format("Item {:05}", n),
                         100 + n % 900);
        if (!r) return Fail(r.error());
      }
      auto mode =
          tx.Exec(ctx, "INSERT INTO settings (key, value) VALUES ('sale.browsing_mode', 'category_tabs')");
      if (!mode) return Fail(mode.error());
      return Ok();
    });
    ASSERT_TRUE(st) << st.error();
  }
  browsertest::RunScriptOnProgram(tmp.path(), "category_popup.js");
}

}  // namespace category_popup_flow
}  // namespace cv
