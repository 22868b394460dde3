// A gift voucher sold and spent through the real program in a real browser,
// the sale that spent it voided, the ledger read back.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace gift_voucher_flow {

// Seeds a voucher item with no price of its own, plays the script against the program, then opens
// the same database file to compare the voucher's ledger and balance. A fatal failure inside a
// helper ends only that helper, so HasFatalFailure is asked after each one before going on.
TEST(Browser, GiftVoucher) {
  testsupport::TempDir tmp("browser-gift-voucher");
  browsertest::SeedSaleItems(tmp.path(),
                             {"INSERT OR REPLACE INTO settings (key, value) VALUES "
                              "('pos.allow_negative_inventory', 'true')",
                              "INSERT INTO items (id, sku, name, base_price, is_active, item_type) VALUES "
                              "('item-gift', 'GIFT', 'Gift voucher', 0, 1, 'gift_voucher')"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "gift_voucher.js");
  if (HasFatalFailure()) return;

  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // Row order is the order of writing, so the list below also checks the sequence of events.
  auto rows = (*database)->Query(ctx,
                                 "SELECT type, amount FROM voucher_transactions WHERE voucher_id = 'GV-TEST-1' "
                                 "ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string type;
    int64_t amount = 0;
    ASSERT_TRUE(rows->Scan(type, amount));
    got.push_back(type + " " + std::to_string(amount));
  }
  // Amounts are positive minor units and the type gives the direction: 2500 issued, less 1200
  // spent, plus 1200 returned leaves 2500.
  EXPECT_EQ(got, (std::vector<std::string>{"issue 2500", "redemption 1200", "adjustment 1200"}))
      << "the void of the sale that spent it gave the 12.00 back";
  // A missing row or failed query reads as -1, which cannot pass for the expected balance.
  EXPECT_EQ((*database)->QueryRow(ctx, "SELECT balance FROM vouchers WHERE id = 'GV-TEST-1'").Get<int64_t>().value_or(-1),
            2500);
}

}  // namespace gift_voucher_flow
}  // namespace cv
