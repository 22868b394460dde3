// The sale screen of the real program in a real browser.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace sale_screen_flow {

TEST(Browser, SaleScreen) {
  testsupport::TempDir tmp("browser-sale");
  {
    // The shop's catalogue before the till first starts: coffee beans at the
    // standard rate in a category, milk at the reduced rate, apples sold by
    // weight, a few more groceries to fill a basket, prices including tax,
    // and the grid in category tabs.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    ASSERT_TRUE((*database)->Exec(
        ctx, "INSERT INTO categories (id, name) VALUES ('cat-coffee', 'Coffee'), ('cat-fruit', 'Fruit')"));
    ASSERT_TRUE((*database)->Exec(
        ctx,
        "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active, is_weighed, unit) VALUES "
        "('item-beans', 'BEANS', 'Coffee beans', 1200, 'tax_std', 'cat-coffee', 1, 0, 'each'), "
        "('item-milk', 'MILK', 'Milk', 210, 'tax_red', NULL, 1, 0, 'each'), "
        "('item-tea', 'TEA', 'Green tea', 350, 'tax_std', 'cat-coffee', 1, 0, 'each'), "
        "('item-apples', 'APPLES', 'Apples', 240, 'tax_red', 'cat-fruit', 1, 1, 'kg'), "
        "('item-honey', 'HONEY', 'Honey', 650, 'tax_std', NULL, 1, 0, 'each'), "
        "('item-bread', 'BREAD', 'Sourdough bread', 380, 'tax_red', NULL, 1, 0, 'each'), "
        "('item-oats', 'OATS', 'Porridge oats', 230, 'tax_red', NULL, 1, 0, 'each')"));
    ASSERT_TRUE((*database)->Exec(
        ctx, "INSERT INTO settings (key, value) VALUES ('sale.browsing_mode', 'strip_overflow')"));
  }
  browsertest::RunScriptOnProgram(tmp.path(), "sale_screen.js");
}

}  // namespace sale_screen_flow
}  // namespace cv
