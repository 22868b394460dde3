// Scans into a long basket on the real program in a real browser.
#include <gtest/gtest.h>

#include <string>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace basket_swaps_flow {

TEST(Browser, BasketSwaps) {
  testsupport::TempDir tmp("browser-swaps");
  // Items "L01" … "L31" at 1.01 … 1.31, tax included, and cider sold after an
  // ID check, each with plenty in stock, and a promotion of a tenth off the
  // sale.
  std::string items = "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES ";
  for (int k = 1; k <= 31; ++k) {
    const std::string n = (k < 10 ? "0" : "") + std::to_string(k);
    items += (k > 1 ? ", " : "") + std::string("('item-l") + n + "', 'L" + n + "', 'Line item " + std::to_string(k) +
             "', " + std::to_string(100 + k) + ", 'tax_std', 1)";
  }
  browsertest::SeedSaleItems(
      tmp.path(), {items,
                   "INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv-' || id, id, 'loc_main', 1000 "
                   "FROM items WHERE id LIKE 'item-l%'",
                   "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active, age_restricted) VALUES "
                   "('item-cider', 'CIDER', 'Cider', 250, 'tax_std', 1, 1)",
                   "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-cider', 'item-cider', "
                   "'loc_main', 1000)",
                   "INSERT INTO promotions (code, type, value, is_active) VALUES ('SAVE10', 'percent', 1000, 1)"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "basket_swaps.js");
}

}  // namespace basket_swaps_flow
}  // namespace cv
