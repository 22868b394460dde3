#include <gtest/gtest.h>

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/item_delete.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"

namespace cv::pos {
namespace {

TEST(LiveBasketGuard, AnItemOnALineIsNotDeletedUnderIt) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  catalog::CatalogRepo::ItemInput in;
  in.ID = "item-COLA";
  in.Name = "Cola";
  in.BasePrice = 100;
  in.IsActive = true;
  ASSERT_TRUE(catalog::CatalogRepo().CreateItem(ctx, fx->db(), in));

  auto till = NewServiceWithResolver({}, nullptr);
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)till->AddLineWithModifiers({}, 1, postest::Item("COLA", "Cola", 100));
  auto refused = catalog::ItemDeleteRepo().DeleteUnusedItem(ctx, fx->db(), "item-COLA");
  ASSERT_FALSE(refused);
  ASSERT_NE(As<catalog::ItemInUseError>(refused.error()), nullptr);
  EXPECT_EQ(As<catalog::ItemInUseError>(refused.error())->Reason, "open_basket");

  till.reset();  // the basket is gone with its till
  auto deleted = catalog::ItemDeleteRepo().DeleteUnusedItem(ctx, fx->db(), "item-COLA");
  EXPECT_TRUE(deleted) << deleted.error().message();
}

// A till kept in a static that is made before any till is (a benchmark's or
// a program's kept tills) ends after every other static of the process: its
// basket must still leave the guard then, not reach into a registry already
// gone.
TEST(LiveBasketGuard, ATillEndingAtTheProcessExitLeavesCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no till made before
  EXPECT_EXIT(
      {
        static std::unique_ptr<Service> kept;
        kept = NewServiceWithResolver({}, nullptr);
        (void)kept->AddLineWithModifiers({}, 1, postest::Item("COLA", "Cola", 100));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cv::pos
