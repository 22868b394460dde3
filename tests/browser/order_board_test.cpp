// The order status board, the page of one order and the customer's tracking
// page in a real browser against the real program.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace order_board_flow {

TEST(Browser, OrderBoardAndTracking) {
  testsupport::TempDir tmp("browser-orders");
  // Three orders of this morning, the second to take away; the first one
  // followed by its customer.
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO sales (id, receipt_no, display_no, subtotal, total, created_at, order_type, tracking_token) "
       "VALUES ('s1', 'R-000001', '17', 1550, 1550, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 minutes'), '', "
       "'0123456789abcdef0123456789abcdef'), "
       "('s2', 'R-000002', '18', 350, 350, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 minutes'), 'takeaway', NULL), "
       "('s3', 'R-000003', '19', 1200, 1200, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-5 minutes'), '', NULL), "
       "('s4', 'R-000004', '20', 350, 350, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-15 minutes'), '', "
       "'fedcba9876543210fedcba9876543210')",
       // Its customer follows the fourth while it is being prepared, and then
       // its sale is voided.
       "UPDATE sales SET order_status = 'preparing', order_status_updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', "
       "'-12 minutes'), status = 'voided', voided_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 minutes') "
       "WHERE id = 's4'",
       "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) VALUES "
       "('l1', 's1', 1, 'item-tea', 'Green tea', 1, 350, 2000, 58, 292, 350), "
       "('l2', 's1', 2, 'item-beans', 'Coffee beans', 1, 1200, 2000, 200, 1000, 1200), "
       "('l3', 's2', 1, 'item-tea', 'Green tea', 1, 350, 2000, 58, 292, 350), "
       "('l4', 's3', 1, 'item-beans', 'Coffee beans', 1, 1200, 2000, 200, 1000, 1200)"});
  browsertest::RunScriptOnProgram(tmp.path(), "order_board.js");
}

}  // namespace order_board_flow
}  // namespace cv
