// A café's basket in a real browser against the real program: a service
// charge, a held sale waiting above the basket and, in one café, tables; the
// line's discount box and a refund among the recent sales.
#include <gtest/gtest.h>

#include <string>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace cafe_basket_flow {

// A café's menu and a 10 % service charge; with tables, two of them. This
// morning a toastie was sold and then refunded, the refund the newest of the
// recent sales.
void SeedCafe(const std::string& dir, bool tables) {
  browsertest::SeedSaleItems(
      dir, {"INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
            "('item-latte', 'LAT', 'Latte', 350, 'tax_std', 1), "
            "('item-flat', 'FLW', 'Flat white', 330, 'tax_std', 1), "
            "('item-toastie', 'TOA', 'Cheese toastie', 550, 'tax_std', 1), "
            "('item-scone', 'SCO', 'Scone', 280, 'tax_std', 1), "
            "('item-muffin', 'MUF', 'Blueberry muffin', 300, 'tax_std', 1), "
            "('item-soup', 'SOU', 'Tomato soup', 480, 'tax_std', 1)",
            "INSERT INTO settings (key, value) VALUES ('store.service_charge_rate_pct', '10'), "
            "('sale.browsing_mode', 'strip_overflow')",
            "INSERT INTO sales (id, receipt_no, sale_type, tender_type, subtotal, total, created_at) VALUES "
            "('s21', '1-000000021', 'sale', 'cash', 333, 333, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 minutes')), "
            "('s22', '1-000000022', 'return', 'cash', 333, 333, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 minutes'))"});
  if (!tables) return;
  auto database = db::Open(dir + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  ASSERT_TRUE((*database)->Exec(ctx, "INSERT INTO tables (id, label, pos_x, pos_y, created_at, updated_at) VALUES "
                                     "('t-window', 'Window', 0, 0, datetime('now'), datetime('now')), "
                                     "('t-garden', 'Garden', 1, 0, datetime('now'), datetime('now'))"));
}

TEST(Browser, CafeBasket) {
  for (bool tables : {true, false}) {
    SCOPED_TRACE(tables ? "a café with tables" : "a café without tables");
    testsupport::TempDir tmp("browser-cafe-basket");
    SeedCafe(tmp.path(), tables);
    if (HasFatalFailure()) return;
    browsertest::RunScriptOnProgram(tmp.path(), "cafe_basket.js", nullptr, {tables ? "tables" : "no-tables"});
  }
}

}  // namespace cafe_basket_flow
}  // namespace cv
