// The reports screens of the real program in a real browser, over two sales
// made a minute or two before the test starts and a gift voucher sold for
// cash before them, beside a sale of ten days ago voided a minute ago.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace reports_flow_flow {

TEST(Browser, ReportsWeekPaymentsAndDayEnd) {
  testsupport::TempDir tmp("browser-reports");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO sales (id, receipt_no, subtotal, tax_total, total, created_at, local_date) VALUES "
       "('s1', 'R-000000001', 1000, 167, 1200, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 minutes'), "
       "date('now', '-2 minutes', 'localtime')), "
       "('s2', 'R-000000002', 250, 42, 300, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minute'), "
       "date('now', '-1 minute', 'localtime'))",
       // Sold ten days ago, voided a minute ago: this week takes it off.
       "INSERT INTO sales (id, receipt_no, subtotal, tax_total, total, created_at, local_date, completed_at, status, "
       "voided_at, voided_local_date) VALUES ('s9', 'R-000000009', 417, 83, 500, "
       "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 days'), date('now', '-10 days', 'localtime'), "
       "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 days'), 'voided', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minute'), "
       "date('now', '-1 minute', 'localtime'))",
       "INSERT INTO sales (id, receipt_no, subtotal, tax_total, total, voucher_issue_total, created_at, local_date) "
       "VALUES ('s0', 'R-000000000', 0, 0, 2500, 2500, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 minutes'), "
       "date('now', '-3 minutes', 'localtime'))",
       "INSERT INTO vouchers (id, original_amount, balance, currency, issued_sale_id, created_at) VALUES "
       "('GV-1', 2500, 2500, 'GBP', 's0', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 minutes'))",
       "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) VALUES "
       "('vt-1', 'GV-1', 's0', 'issue', 2500, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 minutes'))",
       "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) VALUES "
       "('s1-1', 's1', 1, 'item-beans', 'Coffee beans', 1, 1200, 2000, 200, 1000, 1200), "
       "('s2-1', 's2', 1, 'item-tea', 'Green tea', 1, 300, 2000, 50, 250, 300)",
       "INSERT INTO payments (id, sale_id, method_id, amount, paid_at) VALUES "
       "('p0', 's0', 'cash', 2500, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 minutes')), "
       "('p1', 's1', 'cash', 1200, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 minutes')), "
       "('p2', 's2', 'card', 300, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minute'))"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "reports_flow.js");
}

}  // namespace reports_flow_flow
}  // namespace cv
