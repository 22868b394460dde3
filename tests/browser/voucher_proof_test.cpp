// A cashier who signed in on an additional till while the main till was
// away pays with a voucher once it is back: the main till takes a voucher
// only on the cashier's proof, which this till never got, so the payment is
// refused and the sale screen says what to do, in English and Arabic at both
// window sizes. Two real programs in one real browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv {
namespace voucher_proof_flow {

TEST(Browser, AVoucherOnAnotherTillWantsTheCashiersProof) {
  testsupport::TempDir tmp("browser-voucher-proof");
  e2e::Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_TRUE(main.Exec("INSERT INTO vouchers (id, original_amount, balance, currency, voucher_type, purpose, status, "
                        "created_at) VALUES ('GV-PROOF', 2000, 2000, 'EUR', 'multi_purpose', 'multi_purpose', "
                        "'active', '2026-12-01T09:00:00Z')"));
  ASSERT_NO_FATAL_FAILURE(e2e::joinByCode(main, bar, "Bar"));
  // Signed in on Bar while the main till was away: no proof of her there.
  main.Stop();
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", e2e::Encode({{"pin", "2468"}})).status, 303);
  main.Start();
  const std::string token = bar.Cookie().substr(bar.Cookie().find('=') + 1);
  auto [status, output] = browsertest::RunScriptAt(bar.Base(), "voucher_proof.js", {token});
  EXPECT_EQ(status, 0) << output << "\nadditional till:\n" << bar.Output();
  EXPECT_EQ(main.Value("SELECT balance FROM vouchers WHERE id = 'GV-PROOF'"), "2000");
  EXPECT_EQ(bar.Value("SELECT COUNT(*) FROM sales"), "0");
}

}  // namespace voucher_proof_flow
}  // namespace cv
