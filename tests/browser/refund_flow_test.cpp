// Refunding in a real browser: the stored return read back.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace refund_flow_flow {

// Prepares a data folder, lets the browser script work the real program over it, then opens the
// same database file and checks what was stored. The seed has to come before the program's run and
// the queries after it, since the rows they read are the script's doing.
TEST(Browser, RefundFlow) {
  testsupport::TempDir tmp("browser-refund");
  browsertest::SeedSaleItems(tmp.path(),
                             {"INSERT OR REPLACE INTO settings (key, value) VALUES "
                              "('pos.allow_negative_inventory', 'true')",
                              "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active, is_weighed) VALUES "
                              "('item-flour', 'FLOUR', 'Flour', 400, 'tax_red', 1, 1)"});
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "refund_flow.js");
  if (HasFatalFailure()) return;

  // One coffee of 12.00 back in cash, linked to the sale of 27.50.
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // Inner joins: a return with no link to its sale or no payment gives no row.
  auto row = (*database)->QueryRow(ctx,
                                   "SELECT r.total, o.total, p.method_id, p.amount FROM sales r "
                                   "JOIN sale_links l ON l.sale_id = r.id JOIN sales o ON o.id = l.original_sale_id "
                                   "JOIN payments p ON p.sale_id = r.id WHERE r.sale_type = 'return'");
  // A failed query becomes -1, which can't pass for a count.
  EXPECT_EQ((*database)->QueryRow(ctx, "SELECT COUNT(*) FROM sales WHERE sale_type = 'return'").Get<int64_t>().value_or(-1),
            1)
      << "no return of nothing for the flour";
  int64_t refunded = 0, original = 0, amount = 0;
  std::string method;
  ASSERT_TRUE(row.Scan(refunded, original, method, amount));
  // Amounts are in minor units: 1200 is 12.00.
  EXPECT_EQ(refunded, 1200);
  EXPECT_EQ(original, 2750);
  EXPECT_EQ(method, "cash");
  EXPECT_EQ(amount, 1200);
}

}  // namespace refund_flow_flow
}  // namespace cv
