// The self-order screens in a real browser against the real program: the
// till's own screen as a kiosk and a guest's phone at a table.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace self_order_flow {

TEST(Browser, SelfOrder) {
  testsupport::TempDir tmp("browser-self-order");
  // A café menu: a latte that needs a milk choice, a tea with optional
  // extras, two bakes, and two tables with the codes their QR would carry.
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO categories (id, name) VALUES ('c-hot', 'Hot drinks'), ('c-bake', 'Bakery')",
       "UPDATE items SET category_id = 'c-hot' WHERE id = 'item-tea'",
       "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active) VALUES "
       "('item-latte', 'LAT', 'Latte', 350, 'tax_std', 'c-hot', 1), "
       "('item-croissant', 'CRO', 'Butter croissant', 240, 'tax_std', 'c-bake', 1), "
       "('item-bun', 'BUN', 'Cinnamon bun', 300, 'tax_std', 'c-bake', 1)",
       "INSERT INTO item_modifier_groups (id, name, required, min_select, max_select) VALUES "
       "('g-milk', 'Milk', 1, 1, 1), ('g-extra', 'Extras', 0, 0, 2)",
       "INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order) VALUES "
       "('o-oat', 'g-milk', 'Oat milk', 40, 0), ('o-whole', 'g-milk', 'Whole milk', 0, 1), "
       "('o-honey', 'g-extra', 'Honey', 30, 0), ('o-lemon', 'g-extra', 'Lemon', 0, 1)",
       "INSERT INTO item_modifier_group_links (item_id, group_id) VALUES ('item-latte', 'g-milk'), "
       "('item-tea', 'g-extra')",
       "INSERT INTO tables (id, label, area_zone, seat_count, created_at, updated_at, guest_token) VALUES "
       "('t-7', 'Table 7', 'Hall', 4, datetime('now'), datetime('now'), '7777777777777777aaaaaaaaaaaaaaaa'), "
       "('t-8', 'Table 8', 'Hall', 2, datetime('now'), datetime('now'), '8888888888888888bbbbbbbbbbbbbbbb')"});
  browsertest::RunScriptOnProgram(tmp.path(), "self_order.js");
}

}  // namespace self_order_flow
}  // namespace cv
