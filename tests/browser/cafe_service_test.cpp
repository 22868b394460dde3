// A café's service in a real browser against the real program: tables and
// their QR codes, guests ordering from their phones and from the till's own
// kiosk, and the kitchen, the order board and the guest's tracking page.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace cafe_service_flow {

TEST(Browser, CafeService) {
  testsupport::TempDir tmp("browser-cafe");
  // A café menu: lattes (a milk to choose) for the barista, toasties for the
  // sandwich bar; the barista has a printer of its own (nothing listens on
  // it) and a screen, the sandwich bar a screen; a general kitchen printer.
  // Two paid orders of this morning, the first one tracked by its guest.
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO categories (id, name) VALUES ('c-coffee', 'Coffee'), ('c-food', 'Food')",
       "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active) VALUES "
       "('item-latte', 'LAT', 'Latte', 350, 'tax_std', 'c-coffee', 1), "
       "('item-toastie', 'TOA', 'Cheese toastie', 550, 'tax_std', 'c-food', 1)",
       // More of the menu, so a phone's page of tiles is long; and apples by
       // weight, which the counter's scale weighs, not a guest.
       "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active) VALUES "
       "('item-scone', 'SCO', 'Scone', 280, 'tax_std', 'c-food', 1), "
       "('item-muffin', 'MUF', 'Blueberry muffin', 300, 'tax_std', 'c-food', 1), "
       "('item-soup', 'SOU', 'Tomato soup', 480, 'tax_std', 'c-food', 1), "
       "('item-salad', 'SAL', 'Garden salad', 620, 'tax_std', 'c-food', 1), "
       "('item-brownie', 'BRO', 'Brownie', 260, 'tax_std', 'c-food', 1), "
       "('item-cookie', 'COO', 'Oat cookie', 180, 'tax_std', 'c-food', 1), "
       "('item-btea', 'BRT', 'Breakfast tea', 250, 'tax_std', 'c-coffee', 1), "
       "('item-cocoa', 'COC', 'Hot chocolate', 380, 'tax_std', 'c-coffee', 1)",
       "INSERT INTO items (id, sku, name, base_price, tax_code_id, category_id, is_active, is_weighed, unit) VALUES "
       "('item-apples', 'APL', 'Loose apples', 240, 'tax_red', 'c-food', 1, 1, 'kg')",
       // Drawn icons for the tiles of the guests' shop.
       "UPDATE items SET icon = 'lucide:sandwich' WHERE id = 'item-toastie'",
       "UPDATE items SET icon = 'lucide:coffee' WHERE id = 'item-latte'",
       "INSERT INTO item_modifier_groups (id, name, required, min_select, max_select) VALUES "
       "('g-milk', 'Milk', 1, 1, 1)",
       "INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order) VALUES "
       "('o-oat', 'g-milk', 'Oat milk', 40, 0), ('o-whole', 'g-milk', 'Whole milk', 0, 1)",
       "INSERT INTO item_modifier_group_links (item_id, group_id) VALUES ('item-latte', 'g-milk')",
       "INSERT INTO kitchen_stations (id, name, destination_type, destination_both, printer_address, enabled, "
       "created_at, updated_at) VALUES "
       "('st-barista', 'Barista', 'printer', 1, '127.0.0.1:9', 1, datetime('now'), datetime('now')), "
       "('st-sandwich', 'Sandwich bar', 'display', 0, '', 1, datetime('now'), datetime('now'))",
       "INSERT INTO category_station_routes (category_id, station_id) VALUES ('c-coffee', 'st-barista'), "
       "('c-food', 'st-sandwich')",
       "INSERT INTO settings (key, value) VALUES ('printer.kitchen_addr', '127.0.0.1:9')",
       "INSERT INTO sales (id, receipt_no, display_no, subtotal, total, created_at, tracking_token, "
       "order_status, order_status_updated_at) VALUES "
       "('s1', '1-000000001', '1', 940, 940, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 minutes'), "
       "'c0ffee00c0ffee00c0ffee00c0ffee00', 'new', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-15 minutes')), "
       "('s2', '1-000000002', '2', 550, 550, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 minutes'), NULL, '', NULL)",
       "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) VALUES "
       "('l1', 's1', 1, 'item-latte', 'Latte', 1, 390, 2000, 65, 325, 390), "
       "('l2', 's1', 2, 'item-toastie', 'Cheese toastie', 1, 550, 2000, 92, 458, 550), "
       "('l3', 's2', 1, 'item-toastie', 'Cheese toastie', 1, 550, 2000, 92, 458, 550)",
       "INSERT INTO sale_line_modifiers (id, sale_line_id, group_id, option_id, group_name_snapshot, "
       "option_name_snapshot, price_delta_minor) VALUES ('m1', 'l1', 'g-milk', 'o-oat', 'Milk', 'Oat milk', 40)"});
  browsertest::RunScriptOnProgram(tmp.path(), "cafe_service.js");
}

}  // namespace cafe_service_flow
}  // namespace cv
