// The screens the manual documents, in a real browser against the real
// program: each leads to its own topic in every shipped language.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace {

TEST(Browser, ManualScreens) {
  testsupport::TempDir tmp("browser-manual");
  {
    // A small café's catalogue, so the sale screen's pictures show a shop.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    for (std::string_view sql : {
             "INSERT INTO categories (id, name, color) VALUES ('hot', 'Hot drinks', '#4338ca'), "
             "('bakery', 'Bakery', '#b45309'), ('cold', 'Cold drinks', '#0f766e')",
             "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active, category_id, color) VALUES "
             "('i1', 'ESP', 'Espresso', 250, 'tax_std', 1, 'hot', '#4338ca'),"
             "('i2', 'CAP', 'Cappuccino', 340, 'tax_std', 1, 'hot', NULL),"
             "('i3', 'TEA', 'Peppermint tea', 220, 'tax_std', 1, 'hot', '#0f766e'),"
             "('i4', 'CRO', 'Butter croissant', 180, 'tax_red', 1, 'bakery', '#b45309'),"
             "('i5', 'BAG', 'Sesame bagel', 295, 'tax_red', 1, 'bakery', NULL),"
             "('i6', 'SMO', 'Strawberry smoothie', 420, 'tax_std', 1, 'cold', '#be185d'),"
             "('i7', 'WAT', 'Sparkling water', 150, 'tax_std', 1, 'cold', NULL)",
             "INSERT INTO settings (key, value) VALUES ('sale.browsing_mode', 'strip_overflow')",
         }) {
      auto st = (*database)->Exec(ctx, sql);
      ASSERT_TRUE(st) << sql << ": " << st.error().message();
    }
  }
  browsertest::RunScriptOnProgram(tmp.path(), "manual_screens.js", [&] {
    // The naming page is only there while the till has no name.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE((*database)->Exec(Context(), "DELETE FROM settings WHERE key = 'till.name'"));
  });
}

}  // namespace
}  // namespace cv
