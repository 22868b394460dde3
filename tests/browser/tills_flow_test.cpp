// The tills page of a main till with one linked till and of that till, a
// revocation confirmed on the main till, the revoked till's chip asking to
// join again, and its promotion with a manager's PIN, whose note names what
// its copy held: two real programs in one real browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/e2e/support/fleet_sales.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv {
namespace tills_flow {

TEST(Browser, TillsPageRevocationAndPromotion) {
  testsupport::TempDir tmp("browser-tills-flow");
  e2e::Till main(tmp.path() + "/main"), extra(tmp.path() + "/extra");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_NO_FATAL_FAILURE(e2e::joinByCode(main, extra, "Terrace"));
  const std::string till_id = extra.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Do("GET", "/ui/tills/roster").body.find("data-till-id=\"" + till_id + "\" data-link=\"up\"") !=
           std::string::npos;
  })) << extra.Output();
  // What the joined till's copy of the shop's sales holds when it is
  // promoted: a return of a sale it never copied, and a refund another till
  // was making.
  ASSERT_TRUE(extra.Exec(
      "INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, receipt_no, status, sale_type, tender_type, "
      "currency, subtotal, discount_total, tax_total, total, rounding, service_charge_amount, "
      "service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, received_at) VALUES "
      "('r9', 1, 'e', 'main', '1-000009', 'completed', 'return', 'cash', 'EUR', 300, 0, 0, 300, 0, 0, 0, 0, 0, "
      "'2027-01-02 10:00:00', '2027-01-02', '2027-01-02T10:00:01Z')"));
  ASSERT_TRUE(extra.Exec("INSERT INTO mirror_sale_links (id, sale_id, original_sale_id, reason) VALUES ('k9', 'r9', "
                         "'never-copied', 'return')"));
  ASSERT_TRUE(extra.Exec(
      R"(INSERT INTO mirror_refund_holds (id, sale_id, till_id, ord, hold_json) VALUES ('h1', 's1', 'till-x', 1, '{"id":"h1","method":"cash","total":300,"discount":0,"service_charge":0,"lines":[{"item_id":"i","variant_id":"","unit_price":300,"qty":1,"line_discount":0,"order_type":"","tax_rate_bp":0}],"bands":[],"created_at":"2027-01-02T10:00:00Z"}'))"));
  auto [status, output] = browsertest::RunScriptAt(main.Base(), "tills_flow.js", {extra.Base(), till_id});
  EXPECT_EQ(status, 0) << output << "\nmain till:\n" << main.Output() << "\nadditional till:\n" << extra.Output();
}

// A shop that keeps no copy of its sales: Terrace sells, Bar and the Kiosk
// join, the main till dies and each is promoted (Bar in English, the Kiosk
// in Arabic): the note says how far its books hold Terrace and the old main
// till, as the join found them.
TEST(Browser, TillsPagePromotionWithoutACopy) {
  testsupport::TempDir tmp("browser-tills-promote-books");
  e2e::Till main(tmp.path() + "/main"), terrace(tmp.path() + "/terrace"), bar(tmp.path() + "/bar"),
      kiosk(tmp.path() + "/kiosk");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA', 365, 1)"));
  e2e::Sell(main, {"TEA"});
  ASSERT_NO_FATAL_FAILURE(e2e::joinByCode(main, terrace, "Terrace"));
  ASSERT_EQ(terrace.Do("POST", "/api/auth/login", e2e::Encode({{"pin", "2468"}})).status, 303);
  ASSERT_TRUE(testsupport::Eventually([&] { return terrace.Value("SELECT COUNT(*) FROM items WHERE sku = 'TEA'") == "1"; }))
      << terrace.Output();
  e2e::Sell(terrace, {"TEA"});
  const std::string terrace_id = e2e::TillIDOf(terrace);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + terrace_id + "'") == "1";
  })) << terrace.Output();
  ASSERT_NO_FATAL_FAILURE(e2e::joinByCode(main, bar, "Bar"));
  ASSERT_NO_FATAL_FAILURE(e2e::joinByCode(main, kiosk, "Kiosk"));
  main.Kill();
  auto [status, output] = browsertest::RunScriptAt(bar.Base(), "tills_promote_books.js", {"en", kiosk.Base(), "ar"});
  EXPECT_EQ(status, 0) << output << "\nBar:\n" << bar.Output() << "\nKiosk:\n" << kiosk.Output();
}

}  // namespace tills_flow
}  // namespace cv
