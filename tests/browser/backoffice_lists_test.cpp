// The modifiers, option-sets and promotions screens of the real program in a
// real browser.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace backoffice_lists_flow {

// Seeds a group with many linked items, runs the script against the program, then reads back a
// milk option, a size set and a promotion. The seed writes none of these three, so the checks rest
// on what was stored while the program ran.
TEST(Browser, BackOfficeLists) {
  testsupport::TempDir tmp("browser-backoffice-lists");
  {
    // A gift-wrap group linked to seventy items, named to come after the shop's tea.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // The recursive query counts x from 1 to 70 and makes one item of each, from "gift-01" to
    // "gift-70"; the two-digit padding keeps text order equal to number order.
    ASSERT_TRUE((*database)->Exec(
        ctx,
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 70) "
        "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) "
        "SELECT printf('gift-%02d', x), printf('GB%02d', x), printf('Wrapping box %02d', x), 500, 'tax_std', 1 FROM n"));
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT INTO item_modifier_groups (id, name, min_select, max_select, is_active) "
                                       "VALUES ('g-wrap', 'Gift wrap', 0, 1, 1)"));
    // The id prefix links just the items made above, and leaves out whatever else the table holds.
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT INTO item_modifier_group_links (item_id, group_id) "
                                       "SELECT id, 'g-wrap' FROM items WHERE id LIKE 'gift-%'"));
  }
  browsertest::RunScriptOnProgram(tmp.path(), "backoffice_lists.js");
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // What the screens showed is what the till stored.
  auto oat = (*database)
                 ->QueryRow(ctx, "SELECT o.price_delta_minor FROM item_modifier_options o "
                                 "JOIN item_modifier_groups g ON g.id = o.group_id WHERE g.name = 'Milk' AND o.name = 'Oat'")
                 .Get<int64_t>();
  ASSERT_TRUE(oat) << oat.error().message();
  EXPECT_EQ(*oat, 50);
  // Joining the values in sort_order into one string checks values, number and order at once: a
  // set stored in reverse would read "L,M,S".
  auto order = (*database)
                   ->QueryRow(ctx, "SELECT group_concat(value, ',') FROM (SELECT v.value FROM option_set_values v "
                                   "JOIN option_sets s ON s.id = v.option_set_id WHERE s.name = 'Size' ORDER BY v.sort_order)")
                   .Get<std::string>();
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(*order, "S,M,L");
  // The condition on is_active is part of the check: a promotion still active matches no row, and
  // the test stops at the assertion below.
  auto promo = (*database)->QueryRow(ctx, "SELECT value FROM promotions WHERE code = 'SPRING10' AND is_active = 0").Get<int64_t>();
  ASSERT_TRUE(promo) << promo.error().message();
  EXPECT_EQ(*promo, 1000);
}

}  // namespace backoffice_lists_flow
}  // namespace cv
