// A sale the till stopped with, in a real browser against the real program.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace kept_basket_flow {

// The data folder of a till that stopped with milk and two green teas in its
// basket, nobody noted on it, last changed at 13:58 UTC.
TEST(Browser, TheSaleTheTillStoppedWithWaitsAmongTheParkedOrders) {
  testsupport::TempDir tmp("browser-kept-basket");
  browsertest::SeedSaleItems(
      tmp.path(),
      {R"(INSERT INTO kept_basket (id, seq, payload, kept_at) VALUES (1, 12, '{"lines":[)"
       R"({"line_key":"k-milk","sku":"MILK","name":"Milk","qty":1,"price_cents":210,"item_id":"item-milk","tax_code_id":"tax_red"},)"
       R"({"line_key":"k-tea","sku":"TEA","name":"Green tea","qty":2,"price_cents":350,"item_id":"item-tea","tax_code_id":"tax_std"}],)"
       R"("total":910}', '2026-12-31 13:58:00'))"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "kept_basket.js");
}

}  // namespace kept_basket_flow
}  // namespace cv
