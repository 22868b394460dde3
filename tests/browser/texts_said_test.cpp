// What the till says when it cannot do what was asked, in a real browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace texts_said {

TEST(Browser, TextsSayWhatHappened) {
  testsupport::TempDir tmp("browser-texts");
  browsertest::SeedSaleItems(
      tmp.path(),
      {// A gift voucher of 20.00 sold on its own, as the tender and its ledger store one.
       "INSERT INTO sales (id, receipt_no, status, sale_type, subtotal, total, voucher_issue_total, created_at, "
       "completed_at) VALUES ('gv-sale', 'V-000000001', 'completed', 'sale', 0, 2000, 2000, "
       "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour'))",
       "INSERT INTO payments (id, sale_id, method_id, amount, currency) VALUES ('gv-pay', 'gv-sale', 'cash', 2000, "
       "'GBP')",
       "INSERT INTO vouchers (id, status, original_amount, balance, currency, created_at) VALUES ('GV-20', 'active', "
       "2000, 2000, 'GBP', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour'))",
       "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES ('gv-issue', 'GV-20', "
       "'gv-sale', 'issue', 2000)",
       // A sale of the bar's till, which this till holds only in its copy.
       "INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, origin_till_name, receipt_no, status, sale_type, "
       "tender_type, currency, subtotal, discount_total, tax_total, total, rounding, service_charge_amount, "
       "service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, received_at) VALUES "
       "('m-39', 1, 'e1', 'till-bar', 'Bar', '2-000000039', 'completed', 'sale', 'cash', 'GBP', 730, 0, 0, 730, 0, "
       "0, 0, 0, 0, '2027-01-02T09:00:00Z', '2027-01-02', '2027-01-02T09:00:01Z')"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "texts_said.js");
}

}  // namespace texts_said
}  // namespace cv
