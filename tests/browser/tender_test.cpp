// Paying of the real program in a real browser, the stored sales read back.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/sales/sale_detail_repo.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace tender_flow {

// The legs of the till's stored sales, oldest sale first: "total method
// amount change" each.
std::vector<std::string> storedLegs(const std::string& dir) {
  std::vector<std::string> got;
  auto database = db::Open(dir + "/data/corvane-pos.db");
  if (!database) {
    ADD_FAILURE() << database.error().message();
    return got;
  }
  Context ctx;
  auto rows = (*database)->Query(ctx,
                                 "SELECT s.total, p.method_id, p.amount, p.change_given FROM sales s "
                                 "JOIN payments p ON p.sale_id = s.id ORDER BY s.created_at, s.rowid, p.rowid");
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return got;
  }
  while (rows->Next()) {
    int64_t total = 0, amount = 0, change = 0;
    std::string method;
    EXPECT_TRUE(rows->Scan(total, method, amount, change));
    got.push_back(fmt::format("{} {} {} {}", total, method, amount, change));
  }
  return got;
}

TEST(Browser, Tender) {
  testsupport::TempDir tmp("browser-tender");
  browsertest::SeedSaleItems(tmp.path(),
                             {"INSERT OR REPLACE INTO settings (key, value) VALUES "
                              "('pos.allow_negative_inventory', 'true')"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "tender.js");
  if (HasFatalFailure()) return;

  // The sales as stored, against totals worked by hand: 12.00 + 2.10 + 3.50
  // paid with 20.00 (2.40 back), 12.00 split 5.00 cash and 7.00 card (the
  // card taken first), and the two receipts of the screenshots, 15.50 each.
  EXPECT_EQ(storedLegs(tmp.path()), (std::vector<std::string>{"1760 cash 2000 240", "1200 card 700 0", "1200 cash 500 0",
                                                              "1550 cash 1550 0", "1550 cash 1550 0"}));
}

// A new shop's first day: nothing in stock, no card terminal connected.
TEST(Browser, TenderRefusals) {
  testsupport::TempDir tmp("browser-tender-refusals");
  browsertest::SeedSaleItems(tmp.path(), {"UPDATE items SET stock_untracked = 1 WHERE id = 'item-milk'"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "tender_refusals.js");
  if (HasFatalFailure()) return;

  // Per language: milk by card once confirmed, beans in cash sold anyway,
  // taking the beans below zero. The cancelled card and the refusals stored
  // nothing; the cashier's refused basket neither.
  EXPECT_EQ(storedLegs(tmp.path()),
            (std::vector<std::string>{"210 card 210 0", "1200 cash 1200 0", "210 card 210 0", "1200 cash 1200 0"}));
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto beans = (*database)->QueryRow(ctx, "SELECT SUM(quantity) FROM inventory WHERE item_id = 'item-beans'").Get<double>();
  ASSERT_TRUE(beans) << beans.error().message();
  EXPECT_EQ(*beans, -2);
}

}  // namespace tender_flow
}  // namespace cv
