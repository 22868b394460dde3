// The reports screens of the real program in a real browser, over two sales
// made a minute or two before the test starts.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace {

TEST(Browser, ReportsWeekPaymentsAndDayEnd) {
  testsupport::TempDir tmp("browser-reports");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO sales (id, receipt_no, subtotal, tax_total, total, created_at, local_date) VALUES "
       "('s1', 'R-000000001', 1000, 167, 1200, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 minutes'), "
       "date('now', '-2 minutes', 'localtime')), "
       "('s2', 'R-000000002', 250, 42, 300, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minute'), "
       "date('now', '-1 minute', 'localtime'))",
       "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) VALUES "
       "('s1-1', 's1', 1, 'item-beans', 'Coffee beans', 1, 1200, 2000, 200, 1000, 1200), "
       "('s2-1', 's2', 1, 'item-tea', 'Green tea', 1, 300, 2000, 50, 250, 300)",
       "INSERT INTO payments (id, sale_id, method_id, amount, paid_at) VALUES "
       "('p1', 's1', 'cash', 1200, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 minutes')), "
       "('p2', 's2', 'card', 300, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minute'))"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "reports_flow.js");
}

}  // namespace
}  // namespace cv
