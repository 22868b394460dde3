// The screens of a fleet where a till's identity matters, on two real
// programs in one real browser: a till whose copy of the shop's sales is off
// (as a fleet starts) says where a receipt of the main till was sold and is
// refunded, as it does with the copy on; its day-end tab says that its Z
// counts only what it did since it joined; and the main till's manager makes
// a pairing code for the till that replaces it.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv {
namespace rejoin_screens {

TEST(Browser, ACopiedSaleWithTheCopyOffAndAPairingCodeForTheTillThatReplacesAnother) {
  testsupport::TempDir tmp("browser-rejoin-screens");
  e2e::Till main(tmp.path() + "/main"), extra(tmp.path() + "/extra");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA', 365, 1)"));
  ASSERT_NO_FATAL_FAILURE(e2e::joinByCode(main, extra, "Terrace"));
  ASSERT_EQ(main.Do("POST", "/api/pos/scan", e2e::Encode({{"code", "TEA"}}), {"HX-Request: true"}).status, 200);
  ASSERT_EQ(main.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"}).status,
            200);
  const std::string receipt = main.Value("SELECT receipt_no FROM sales WHERE sale_type = 'sale' LIMIT 1");
  const std::string till_id = extra.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_EQ(extra.Value("SELECT COUNT(*) FROM mirror_sales"), "0") << "the copy is off";
  auto [status, output] = browsertest::RunScriptAt(main.Base(), "rejoin_screens.js", {extra.Base(), receipt, till_id});
  EXPECT_EQ(status, 0) << output << "\nmain till:\n" << main.Output() << "\nadditional till:\n" << extra.Output();
}

}  // namespace rejoin_screens
}  // namespace cv
