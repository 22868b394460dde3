// A café's basket in a real browser against the real program: a service
// charge, held sales waiting above the basket and, in one café, tables; the
// line's and the sale's discount boxes, each line's remove menu and a refund
// among the recent sales. Beside the cafés, a new shop's first day: goods
// with their 13-digit barcodes and one sale a cashier left when locking the
// till.
#include <gtest/gtest.h>

#include <string>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace cafe_basket_flow {

// Held sales as the till parks them, the labels in the shop's language as it
// makes them: a cashier's sale parked when Sam locked the till, and a guest's
// order from the kiosk that waits to be paid at the counter.
constexpr std::string_view kLockedSale =
    "INSERT INTO held_sales (id, label, total_minor, line_count, payload, created_at) VALUES "
    "('hold-1', 'Sam, locked at 00:25', 350, 1, "
    "'{\"lines\":[{\"sku\":\"5060012340018\",\"name\":\"Latte\",\"qty\":1,\"price_cents\":350,"
    "\"item_id\":\"item-latte\"}],\"total\":350}', strftime('%Y-%m-%d %H:%M:%S', 'now', '-30 minutes'))";
constexpr std::string_view kCounterOrder =
    "INSERT INTO held_sales (id, label, total_minor, line_count, payload, created_at) VALUES "
    "('kco-2', 'C-2 · Eat in', 830, 2, "
    "'{\"lines\":[{\"sku\":\"5060012340025\",\"name\":\"Flat white\",\"qty\":1,\"price_cents\":330,"
    "\"item_id\":\"item-flat\"},{\"sku\":\"5060012340032\",\"name\":\"Cheese toastie\",\"qty\":1,"
    "\"price_cents\":500,\"item_id\":\"item-toastie\"}],\"total\":830,\"display_no\":\"C-2\"}', "
    "strftime('%Y-%m-%d %H:%M:%S', 'now', '-20 minutes'))";

// Each item scans by the barcode it goes by, as an import of a price list
// with barcodes and no codes of its own leaves it.
constexpr std::string_view kBarcodesAsCodes =
    "INSERT INTO item_barcodes (barcode, item_id, is_primary) SELECT sku, id, 1 FROM items WHERE length(sku) = 13";

// A café's menu, each item under its 13-digit barcode, and a 12.5 % service
// charge; with tables, three of them. This morning a toastie was sold and then
// refunded, the refund the newest of the recent sales; two sales wait on the
// strip before the café holds its own. With long names, the menu says what
// each drink and dish is, in up to 30 characters, as cafés name them; with
// icons, each item carries the drawn icon of its kind, as an imported price
// list's items do, and its line in the basket shows it.
void SeedCafe(const std::string& dir, bool tables, bool long_names = false, bool icons = false) {
  const std::string menu =
      long_names ? "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                   "('item-latte', '5060012340018', 'Americano large', 350, 'tax_std', 1), "
                   "('item-flat', '5060012340025', 'Oat milk flat white, large', 330, 'tax_std', 1), "
                   "('item-toastie', '5060012340032', 'Cheese and ham toastie', 550, 'tax_std', 1), "
                   "('item-scone', '5060012340049', 'Fruit scone with clotted cream', 280, 'tax_std', 1), "
                   "('item-muffin', '5060012340056', 'Blueberry muffin, warmed', 300, 'tax_std', 1), "
                   "('item-soup', '5060012340063', 'Tomato and basil soup, bowl', 480, 'tax_std', 1)"
                 : "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                   "('item-latte', '5060012340018', 'Latte', 350, 'tax_std', 1), "
                   "('item-flat', '5060012340025', 'Flat white', 330, 'tax_std', 1), "
                   "('item-toastie', '5060012340032', 'Cheese toastie', 550, 'tax_std', 1), "
                   "('item-scone', '5060012340049', 'Scone', 280, 'tax_std', 1), "
                   "('item-muffin', '5060012340056', 'Blueberry muffin', 300, 'tax_std', 1), "
                   "('item-soup', '5060012340063', 'Tomato soup', 480, 'tax_std', 1)";
  browsertest::SeedSaleItems(
      dir, {menu,
            kBarcodesAsCodes,
            "INSERT INTO settings (key, value) VALUES ('store.service_charge_rate_pct', '12.5'), "
            "('sale.browsing_mode', 'strip_overflow')",
            "INSERT INTO sales (id, receipt_no, sale_type, tender_type, subtotal, total, created_at) VALUES "
            "('s21', '1-000000021', 'sale', 'cash', 333, 333, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 minutes')), "
            "('s22', '1-000000022', 'return', 'cash', 333, 333, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 minutes'))",
            kLockedSale, kCounterOrder});
  if (!tables && !icons) return;
  auto database = db::Open(dir + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  if (icons) {
    ASSERT_TRUE((*database)->Exec(ctx, "UPDATE items SET icon = CASE id WHEN 'item-latte' THEN 'lucide:coffee' "
                                       "WHEN 'item-flat' THEN 'lucide:coffee' WHEN 'item-toastie' THEN 'lucide:sandwich' "
                                       "WHEN 'item-muffin' THEN 'lucide:cupcake' WHEN 'item-soup' THEN 'lucide:soup' "
                                       "ELSE 'lucide:croissant' END"));
  }
  if (!tables) return;
  ASSERT_TRUE((*database)->Exec(ctx, "INSERT INTO tables (id, label, pos_x, pos_y, created_at, updated_at) VALUES "
                                     "('t-window', 'Window', 0, 0, datetime('now'), datetime('now')), "
                                     "('t-garden', 'Garden', 1, 0, datetime('now'), datetime('now')), "
                                     "('t-terrace', 'Terrace', 2, 0, datetime('now'), datetime('now'))"));
}

// A UK shop's first day: the goods it imported under their barcodes, no
// service charge, no tables, and the sale Sam left when locking the till.
void SeedFirstDay(const std::string& dir) {
  browsertest::SeedSaleItems(
      dir, {"INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
            "('item-latte', '5060012340018', 'Latte', 350, 'tax_std', 1), "
            "('item-bread', '5010044000701', 'Wholemeal bread 800g', 135, 'tax_red', 1), "
            "('item-eggs', '5051140367206', 'Free range eggs x6', 210, 'tax_red', 1), "
            "('item-semi', '5000128104517', 'Semi-skimmed milk 2L', 165, 'tax_red', 1), "
            "('item-cheddar', '5000295142893', 'Mature cheddar 400g', 375, 'tax_red', 1), "
            "('item-crisps', '5000328657950', 'Ready salted crisps 6pk', 199, 'tax_std', 1), "
            "('item-beans2', '5000157024671', 'Baked beans in tomato sauce', 95, 'tax_red', 1)",
            kBarcodesAsCodes, "INSERT INTO settings (key, value) VALUES ('sale.browsing_mode', 'strip_overflow')",
            kLockedSale});
}

TEST(Browser, CafeBasket) {
  for (std::string shop : {"tables", "long-names", "icons", "no-tables", "first-day"}) {
    SCOPED_TRACE(shop == "tables"       ? "a café with tables"
                 : shop == "long-names" ? "a café with tables and long names"
                 : shop == "icons"      ? "a café with tables, long names and each line's icon"
                 : shop == "no-tables"  ? "a café without tables"
                                        : "a shop's first day");
    testsupport::TempDir tmp("browser-cafe-basket");
    if (shop == "first-day") {
      SeedFirstDay(tmp.path());
    } else {
      SeedCafe(tmp.path(), shop != "no-tables", shop == "long-names" || shop == "icons", shop == "icons");
    }
    if (HasFatalFailure()) return;
    browsertest::RunScriptOnProgram(tmp.path(), "cafe_basket.js", nullptr, {shop});
  }
}

}  // namespace cafe_basket_flow
}  // namespace cv
