// The park of the sale in progress when the till is locked, on a real store:
// whose sale it is, what it is called among the parked orders, and what a
// payment under way keeps it from.

#include "internal/pages/checkout/basket_park.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/identity/auth_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/hold.h"
#include "internal/pos/service.h"
#include "tests/support/times.h"

namespace cv::pages::checkout {
namespace {

using money::Money;

class LockParkTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
    ASSERT_TRUE(deps_.AuthSvc->Repo().UpdateUserProfile(ctx_, fx_->db(), cashier_, std::nullopt, "Anna"));
  }
  void Sell(std::string_view holder) {
    // The basket is what the test reads back; this step's own answer is not under test.
    (void)deps_.Engine->AddLineWithModifiers(
        {}, 2, {.SKU = "tea", .Name = "Tea", .PriceCents = Money::FromMinor(250), .ItemID = "tea"});
    if (!holder.empty()) deps_.Engine->NoteHolder(holder);
  }
  std::vector<heldsales::HeldSale> Held() {
    auto list = heldsales::HeldSalesRepo().List(ctx_, fx_->db());
    EXPECT_TRUE(list);
    return list ? *list : std::vector<heldsales::HeldSale>{};
  }
  clock::ScopedPin pin_{testsupport::At("2026-03-14T14:05:00Z")};
};

TEST_F(LockParkTest, TheCashiersSaleWaitsUnderTheirNameAndTheNextPersonStartsEmpty) {
  dbtest::ScopedTZ tz("UTC");
  struct Case {
    std::string name;
    bool sale;
    std::string holder;  // who worked on it ("" nobody noted)
    bool tender_lock;    // a payment of open outcome holds the basket
    lockPark want;
  } cases[] = {
      {"no sale in progress", false, "", false, lockPark::kNothing},
      {"the locking cashier's sale", true, "CASHIER", false, lockPark::kParked},
      {"a sale nobody was noted on", true, "", false, lockPark::kParked},
      {"someone else's sale at this till", true, "MANAGER", false, lockPark::kOthers},
      {"a payment left open on it", true, "CASHIER", true, lockPark::kTenderBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM held_sales"));
    deps_.Engine->ResetBecause(std::string("test"));
    if (c.sale) Sell(c.holder == "CASHIER" ? cashier_ : c.holder == "MANAGER" ? manager_ : "");
    if (c.tender_lock) deps_.Engine->LockTender("sig", {}, {pos::UnknownLeg{.RequestID = "req-1"}});

    EXPECT_EQ(parkForLock(ctx_, deps_, sale_services_, cashier_), c.want);
    auto held = Held();
    if (c.want == lockPark::kParked) {
      EXPECT_FALSE(deps_.Engine->HasItemsOrByHand()) << "the next person starts with an empty basket";
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].Label, "Anna, locked at 14:05");
      EXPECT_EQ(held[0].LineCount, 1);
      EXPECT_EQ(held[0].TotalMinor, 500);
    } else {
      EXPECT_TRUE(held.empty());
      EXPECT_EQ(deps_.Engine->HasItemsOrByHand(), c.sale) << "the basket is left as it was";
    }
  }
}

// A resumed order keeps the name it was parked under, and stays the same
// order when it is parked again on lock.
TEST_F(LockParkTest, AResumedOrderKeepsItsOwnName) {
  Sell(cashier_);
  ASSERT_TRUE(
      parkCurrentBasket(ctx_, deps_, sale_services_, heldsales::HeldSalesRepo(), "Table 4", "en", false, false));
  auto first = Held();
  ASSERT_EQ(first.size(), 1u);
  auto snap = pos::UnmarshalSnapshot(first[0].Payload);
  ASSERT_TRUE(snap);
  deps_.Engine->RestoreHeld(first[0].ID, first[0].Label, first[0].CreatedAt, true, false, *snap);
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM held_sales"));
  deps_.Engine->NoteHolder(cashier_);

  EXPECT_EQ(parkForLock(ctx_, deps_, sale_services_, cashier_), lockPark::kParked);
  auto again = Held();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].ID, first[0].ID);
  EXPECT_EQ(again[0].Label, "Table 4");
}

}  // namespace
}  // namespace cv::pages::checkout
