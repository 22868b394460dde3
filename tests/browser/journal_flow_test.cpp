// The sales journal, a receipt's page and its invoice in a real browser
// against the real program.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace journal_flow_flow {

using namespace std::chrono_literals;

// Starts the program itself instead of using RunScriptOnProgram, so that the test also sees how it
// shuts down. The shop and one finished sale are written first, and the inner block closes that
// connection before the program opens the file.
TEST(Browser, JournalReceiptAndInvoice) {
  testsupport::TempDir tmp("browser-journal");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // The two prices, 350 and 300, add up to the 650 subtotal of the free sale below.
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                                  "('item-tea', 'TEA', 'Green tea', 350, 'tax_std', 1), "
                                  "('item-cake', 'CAKE', 'Lemon cake', 300, 'tax_std', 1)"));
    // Replaces a setting that already exists under the same key, so these values hold whatever the
    // new database came with.
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT OR REPLACE INTO settings (key, value) VALUES "
                                       "('pos.allow_negative_inventory', 'true'), "
                                       "('invoice.seller_name', 'Corner Shop Ltd'), "
                                       "('invoice.seller_address', '1 High Street, Leeds'), "
                                       "('invoice.seller_vat_no', 'GB123456789')"));
    // A sale discounted to nothing, which took no payment.
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO sales (id, receipt_no, status, sale_type, tender_type, currency, "
                                  "subtotal, discount_total, tax_total, total, created_at, completed_at, till_id) "
                                  "VALUES ('s-free', 'R-FREE', 'completed', 'sale', 'unknown', 'GBP', 650, 650, 0, 0, "
                                  "'2026-12-31T09:00:00Z', '2026-12-31T09:00:00Z', '')"));
    // The lines keep their full prices, and the discount of 650 stands only on the sale. Tax at
    // 20% is contained in them: 350 × 2000 / 12000 is 58.33, kept as 58, which leaves 292 before
    // tax; 300 gives 50 and 250.
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, "
                                  "unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, "
                                  "total_after_tax) VALUES ('s-free-1', 's-free', 1, 'item-tea', 'Green tea', 1, 350, "
                                  "0, 2000, 58, 292, 350), ('s-free-2', 's-free', 2, 'item-cake', 'Lemon cake', 1, "
                                  "300, 0, 2000, 50, 250, 300)"));
  }
  // Port 0 lets the system choose a free port, so the test does not clash with another program
  // already listening.
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"}},
                                       .cwd = tmp.path()});
  // The port is known only once the program is listening, so the address is obtained from the
  // running process. An empty one ends the test with the program's output.
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [status, output] = browsertest::RunScriptAt(url, "journal_flow.js", {});
  // Not fatal, so a failed script still leads to the orderly stop below.
  EXPECT_EQ(status, 0) << output;
  till.Signal(SIGTERM);
  // After SIGTERM the program has to finish with exit code 0 within the time limit.
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace journal_flow_flow
}  // namespace cv
