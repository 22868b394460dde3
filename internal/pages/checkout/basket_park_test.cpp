// The park of the sale in progress when the till is locked, on a real store:
// whose sale it is, what it is called among the parked orders, and what a
// payment under way keeps it from; and the same park at the start of the sale
// the till stopped with.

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
    if (c.tender_lock) deps_.Engine->LockTender({.Signature = "sig"}, {}, {pos::UnknownLeg{.RequestID = "req-1"}});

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

// The sale the till stopped with, put back at the start: it waits among the
// parked orders under whoever worked on it, named by the time of its last
// change, and the register basket starts empty; a resumed order keeps its
// own name and id.
TEST_F(LockParkTest, TheSaleTheTillStoppedWithWaitsUnderItsCashier) {
  dbtest::ScopedTZ tz("UTC");
  Sell(cashier_);
  const std::string payload = pos::MarshalSnapshot(deps_.Engine->Snapshot());
  struct Case {
    std::string name;
    heldsales::KeptBasket kept;
    std::string label;  // "" for none parked
    std::string id;     // the held sale's id when it is known
  } cases[] = {
      {"the cashier's sale", {.Payload = payload, .Holder = cashier_, .KeptAt = "2026-03-14 13:58:00"},
       "Anna, open at 13:58 when the till stopped", ""},
      {"nobody noted on it", {.Payload = payload, .KeptAt = "2026-03-14 13:58:00"},
       "Open at 13:58 when the till stopped", ""},
      {"a resumed order",
       {.Payload = payload, .Holder = cashier_, .OriginID = "hold-7", .OriginLabel = "Table 4",
        .OriginCreatedAt = "2026-03-14 12:00:00", .KeptAt = "2026-03-14 13:58:00"},
       "Table 4", "hold-7"},
      {"no sale open", {.KeptAt = "2026-03-14 13:58:00"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM held_sales"));
    deps_.Engine->ResetBecause(std::string("test"));
    parkKeptBasket(ctx_, deps_, sale_services_, c.kept);
    EXPECT_FALSE(deps_.Engine->HasItemsOrByHand()) << "the register basket starts empty";
    auto held = Held();
    if (c.label.empty()) {
      EXPECT_TRUE(held.empty());
      continue;
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Label, c.label);
    EXPECT_EQ(held[0].LineCount, 1);
    EXPECT_EQ(held[0].TotalMinor, 500);
    if (!c.id.empty()) {
      EXPECT_EQ(held[0].ID, c.id);
    }
  }
  parkKeptBasket(ctx_, deps_, sale_services_, std::nullopt);
  EXPECT_FALSE(deps_.Engine->HasItemsOrByHand());
}

// A park the full disk refuses leaves the sale in the register basket, under
// its cashier, where the sale screen shows it.
TEST_F(LockParkTest, ASaleTheStartCannotParkStaysOnTheSaleScreen) {
  Sell(cashier_);
  const heldsales::KeptBasket kept{.Payload = pos::MarshalSnapshot(deps_.Engine->Snapshot()), .Holder = cashier_,
                                   .KeptAt = "2026-03-14 13:58:00"};
  deps_.Engine->ResetBecause(std::string("test"));
  FillTheDiskFor("held_sales");
  parkKeptBasket(ctx_, deps_, sale_services_, kept);
  EXPECT_TRUE(Held().empty());
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(deps_.Engine->Holder(), cashier_);
}

}  // namespace
}  // namespace cv::pages::checkout
