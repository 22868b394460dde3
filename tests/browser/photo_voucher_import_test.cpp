// The photo and voucher balance imports of the real program in a real browser.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace photo_voucher_import_flow {

// Seeds the sale items, lets the browser script run the imports, then opens the till's database
// itself to check the thumbnails' rows and files and the voucher balances.
TEST(Browser, PhotoAndVoucherBalanceImports) {
  testsupport::TempDir tmp("browser-photo-import");
  browsertest::SeedSaleItems(tmp.path());
  // A fatal failure inside a helper returns only from that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "photo_voucher_import.js");
  if (HasFatalFailure()) return;

  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  for (const char* item : {"item-beans", "item-milk"}) {
    auto path = (*database)->QueryRow(ctx, "SELECT path FROM item_images WHERE item_id = ? AND role = 'thumbnail'", item)
                    .Get<std::string>();
    ASSERT_TRUE(path) << item;
    EXPECT_EQ(*path, std::string("/public/assets/items/") + item + "/thumb.png");
    EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data" + *path)) << *path;
  }
  // The sorted subquery hands the rows over in id order, so one string covers the whole table: an
  // extra voucher fails it as surely as a wrong balance.
  auto vouchers = (*database)->QueryRow(ctx,
                                        "SELECT group_concat(id || '=' || balance, ' ') FROM "
                                        "(SELECT id, balance FROM vouchers ORDER BY id)")
                      .Get<std::string>();
  ASSERT_TRUE(vouchers) << vouchers.error().message();
  EXPECT_EQ(*vouchers, "OLD-100=1250 OLD-101=500");
}

}  // namespace photo_voucher_import_flow
}  // namespace cv
