// The quick-button designer of the real program in a real browser.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace designer_flow_flow {

// Seeds a small catalogue, lets a browser script work the designer in the real program, then reads
// the database back to check a renamed and recoloured category, the order of two buttons and one
// item shown again. The seeded ids and SKUs are what tie the phases together, since the later
// queries look rows up by them. The seeding has its own block, so its database handle goes out of
// scope before the program is started.
TEST(Browser, QuickButtonDesigner) {
  testsupport::TempDir tmp("browser-designer");
  {
    // Two categories with two items each, shown on the sale screen.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // The categories go in before the items, whose category_id values name them.
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT INTO categories (id, name, sort_order, sell_screen_hidden) VALUES "
                                       "('cat-coffee', 'Coffee', 0, 0), ('cat-bakery', 'Bakery', 1, 0)"));
    ASSERT_TRUE((*database)->Exec(
        ctx,
        "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active, sell_screen_hidden) VALUES "
        "('item-beans', 'BEANS', 'Coffee beans', 1200, 'tax_std', 'cat-coffee', 1, 0), "
        "('item-tea', 'TEA', 'Green tea', 350, 'tax_std', 'cat-coffee', 1, 0), "
        "('item-bun', 'BUN', 'Cinnamon bun', 280, 'tax_std', 'cat-bakery', 1, 0), "
        "('item-bagel', 'BAGEL', 'Sesame bagel', 240, 'tax_std', 'cat-bakery', 1, 0)"));
    // Sixty more of the bakery's, hidden from the grid.
    ASSERT_TRUE((*database)->Exec(
        ctx,
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 60) "
        "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active, sell_screen_hidden) "
        "SELECT printf('hidden-%02d', x), printf('SB%02d', x), printf('Seasonal bake %02d', x), 300, 'tax_std', "
        "'cat-bakery', 1, 1 FROM n"));
  }
  browsertest::RunScriptOnProgram(tmp.path(), "designer_flow.js");
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // The lookup is by id because the name is expected to change, from the seeded "Coffee" to "Hot
  // coffee".
  auto coffee = (*database)->QueryRow(ctx, "SELECT name || '/' || color FROM categories WHERE id = 'cat-coffee'").Get<std::string>();
  ASSERT_TRUE(coffee) << coffee.error().message();
  EXPECT_EQ(*coffee, "Hot coffee/#0f766e");
  // The comparison gives 1 when tea sorts before beans and 0 when it does not. If either button is
  // missing, its subquery is NULL and so is the result, so a lost button cannot pass as the right
  // order.
  auto tea_first = (*database)
                       ->QueryRow(ctx, "SELECT (SELECT sort_order FROM shortcut_buttons WHERE barcode = 'TEA') < "
                                       "(SELECT sort_order FROM shortcut_buttons WHERE barcode = 'BEANS')")
                       .Get<int64_t>();
  ASSERT_TRUE(tea_first) << tea_first.error().message();
  EXPECT_EQ(*tea_first, 1) << "the dragged order is stored";
  // Sixty items, hidden-01 to hidden-60, were seeded as hidden, and showing one again leaves 59.
  // SUM adds 1 for a row whose id is hidden-20 and 0 for the others, so "59/0" also proves that it
  // was this item; showing a different one would give "59/1".
  auto hidden = (*database)
                    ->QueryRow(ctx, "SELECT COUNT(*) || '/' || SUM(id = 'hidden-20') FROM items WHERE sell_screen_hidden = 1")
                    .Get<std::string>();
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(*hidden, "59/0") << "the one shown again from the list's second page";
}

}  // namespace designer_flow_flow
}  // namespace cv
