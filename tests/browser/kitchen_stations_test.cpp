// The kitchen stations screen and a kitchen display in a real browser
// against the real program.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace kitchen_stations_flow {

TEST(Browser, KitchenStationsAndDisplay) {
  testsupport::TempDir tmp("browser-kitchen");
  // This morning's orders: tea and beans, then tea alone; tea is a drink.
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO categories (id, name) VALUES ('c-drinks', 'Drinks')",
       "UPDATE items SET category_id = 'c-drinks' WHERE id = 'item-tea'",
       "INSERT INTO sales (id, receipt_no, display_no, subtotal, total, created_at, order_type) VALUES "
       "('s1', 'R-000001', '17', 1550, 1550, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 minutes'), ''), "
       "('s2', 'R-000002', '18', 350, 350, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 minutes'), 'takeaway')",
       "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) VALUES "
       "('l1', 's1', 1, 'item-tea', 'Green tea', 1, 350, 2000, 58, 292, 350), "
       "('l2', 's1', 2, 'item-beans', 'Coffee beans', 1, 1200, 2000, 200, 1000, 1200), "
       "('l3', 's2', 1, 'item-tea', 'Green tea', 1, 350, 2000, 58, 292, 350)"});
  browsertest::RunScriptOnProgram(tmp.path(), "kitchen_stations.js");
}

}  // namespace kitchen_stations_flow
}  // namespace cv
