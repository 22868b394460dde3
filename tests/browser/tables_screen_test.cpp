// The tables screen and the sale screen's table picker in a real browser
// against the real program.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace tables_screen_flow {

TEST(Browser, TablesScreenAndPicker) {
  testsupport::TempDir tmp("browser-tables");
  // Three tables, a parked order at the first for 25 minutes, the third retired.
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO tables (id, label, area_zone, seat_count, shape, pos_x, pos_y, created_at, updated_at) VALUES "
       "('t-1', 'Window', 'Hall', 4, 'rect', 250, 250, datetime('now'), datetime('now')), "
       "('t-2', 'Terrace 2', 'Out', 2, 'round', 700, 600, datetime('now'), datetime('now'))",
       "INSERT INTO tables (id, label, area_zone, seat_count, enabled, created_at, updated_at) VALUES "
       "('t-3', 'Old booth', 'Hall', 6, 0, datetime('now'), datetime('now'))",
       "INSERT INTO held_sales (id, label, total_minor, line_count, payload, table_id, created_at) VALUES "
       "('h-window', 'Window seat', 1200, 1, '{\"lines\":[]}', 't-1', datetime('now', '-25 minutes'))"});
  browsertest::RunScriptOnProgram(tmp.path(), "tables_screen.js");
}

}  // namespace tables_screen_flow
}  // namespace cv
