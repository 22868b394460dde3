// The open orders page and the sale screen's parked-orders popup in a real
// browser against the real program.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace open_orders_flow {

TEST(Browser, OpenOrders) {
  testsupport::TempDir tmp("browser-open-orders");
  // Two tables, a held sale at the first and one to take away, a kiosk order
  // parked with its number and an older counter order that was never priced.
  const std::string bun_line =
      R"({"lines":[{"sku":"BEANS","name":"Coffee beans","qty":1,"price_cents":1200,"item_id":"item-beans"}])";
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO tables (id, label, area_zone, seat_count, created_at, updated_at) VALUES "
       "('t-1', 'Table 1', 'Hall', 4, datetime('now'), datetime('now')), "
       "('t-2', 'Table 2', 'Hall', 4, datetime('now'), datetime('now')), "
       "('t-3', 'Terrace 3', 'Out', 2, datetime('now'), datetime('now'))",
       "INSERT INTO held_sales (id, label, total_minor, line_count, payload, table_id, created_at) VALUES "
       "('h-window', 'Window seat', 1200, 1, '" + bun_line + "}', 't-1', datetime('now', '-75 minutes')), "
       "('h-bag', 'Bag for Sam', 1200, 1, '" + bun_line + R"(,"order_type":"takeaway"}', NULL, datetime('now', '-5 minutes')), )"
       "('h-kiosk', 'C-12 · Eat in', 1200, 1, '" + bun_line + R"(,"display_no":"C-12"}', NULL, datetime('now', '-2 minutes')))",
       "INSERT INTO kiosk_counter_orders (id, display_no, order_type, lines_json, status, created_at) VALUES "
       "('k-old', 'C-3', 'takeaway', '[{\"Name\":\"Green tea\",\"Qty\":2,\"Modifiers\":null},"
       "{\"Name\":\"Mystery cake\",\"Qty\":1,\"Modifiers\":[\"<b>extra</b>\"]}]', 'open', "
       "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-30 minutes'))"});
  browsertest::RunScriptOnProgram(tmp.path(), "open_orders.js");
}

}  // namespace open_orders_flow
}  // namespace cv
