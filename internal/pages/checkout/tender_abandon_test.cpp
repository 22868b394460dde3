// Abandoned tenders: captured legs reversed through a scripted payment
// plug-in over a real registry for every basket of the till, the notice a
// real basket keeps, and the toast it turns into.

#include "internal/pages/checkout/tender_abandon.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/clock/clock.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"

namespace cv::pages::checkout {
namespace {

using money::Money;
using payments::testing::InstallPaymentPlugin;
using payments::testing::Script;
using payments::testing::ScriptedBus;
using pos::postest::TestCapture;

// Runs the reversals against a scripted bus in place of a live payment plug-in. The base SetUp
// must come first, because installing the plug-in uses its context and database.
class AbandonTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    sale_services_.PaymentBus = bus_;
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
    deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
  }
  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
};

// All rows share one basket and one bus, so a row sets the plug-in's state for itself and takes
// its notice before the next row starts. The counts stand in the order reversed, failed, unknown:
// a refused leg of 500 gives {0, 1, 0}, and a returned leg beside an unknown one gives {1, 0, 1}.
TEST_F(AbandonTest, ADroppedTenderBecomesAToastShownOnce) {
  struct Case {
    std::string name;
    std::optional<Script> plugin;  // none: not subscribed
    std::vector<pos::CapturedLeg> captured;
    std::vector<pos::UnknownLeg> unknown;
    pos::AbandonResult result;
    std::string toast;
  } cases[] = {
      {"reversed", Script{}, {TestCapture("card", "r1", 500)}, {}, {1, 0, 0},
       "pos.toast.tender_abandoned_returned_unknown"},
      {"refused", Script{.refusal = "{}"}, {TestCapture("card", "r1", 500)}, {}, {0, 1, 0},
       "pos.toast.tender_abandoned_check_provider"},
      {"one of two fails",
       Script{.refusal = "{}"},
       {TestCapture("card", "r1", 500), TestCapture("cash-ish", "r2", 200)},
       {},
       {0, 2, 0},
       "pos.toast.tender_abandoned_check_provider"},
      {"unknown only", std::nullopt, {}, {pos::UnknownLeg{.MethodID = "card", .RequestID = "u1"}}, {0, 0, 1},
       "pos.toast.tender_abandoned_check_provider"},
      {"reversed and unknown",
       Script{},
       {TestCapture("card", "r1", 500)},
       {pos::UnknownLeg{.MethodID = "card", .RequestID = "u1"}},
       {1, 0, 1},
       "pos.toast.tender_abandoned_returned_unknown"},
  };
  // Wired once for the whole table: the handler reaches the bus through the services, so a later
  // change of subscription needs no new wiring.
  wireAbandonedTenderReversal(&deps_, sale_services_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plugin) {
      bus_->Subscribe("payment.card.refund", *c.plugin);
    } else {
      // Clears what an earlier row subscribed; without this the unknown-only row would run with
      // the previous row's plug-in still answering.
      bus_->Unsubscribe("payment.card.refund");
    }
    // Locking gives the basket a tender with legs, and the reset that follows drops it, which is
    // what calls the handler.
    deps_.Engine->LockTender({.Signature = "sig"}, c.captured, c.unknown);
    ASSERT_TRUE(deps_.Engine->ResetAndSnapshotIf(0, Money()));
    auto notice = deps_.Engine->TakeAbandonNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, c.result);
    // The same tender is dropped a second time because the check above has already taken the first
    // notice, and abandonToastKey needs one of its own to take.
    deps_.Engine->LockTender({.Signature = "sig"}, c.captured, c.unknown);
    ASSERT_TRUE(deps_.Engine->ResetAndSnapshotIf(0, Money()));
    EXPECT_EQ(abandonToastKey(deps_.Engine.get()), c.toast);
    EXPECT_EQ(abandonToastKey(deps_.Engine.get()), std::nullopt) << "a notice is shown once";
  }
  EXPECT_EQ(abandonToastKey(nullptr), std::nullopt);
}

// Drops one tender on each of four baskets (register, kiosk and two table sessions) and counts the
// refunds at the end, so a basket left out or a leg reversed twice both change the total.
TEST_F(AbandonTest, EveryBasketPresentGetsTheHandler) {
  deps_.KioskEngine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
  sale_services_.SelfOrderSessions = std::make_shared<pos::SessionBasketManager>(
      [] { return std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr)); });
  // Seated before the handler is installed, to show that wiring reaches sessions already open as
  // well as those opened later.
  auto seated = sale_services_.SelfOrderSessions->BindTable("t1", "Table 1", "", nullptr, std::chrono::minutes(10),
                                                            std::chrono::seconds(90), clock::Now());
  ASSERT_NE(seated.Basket, nullptr);
  bus_->Subscribe("payment.card.refund");
  wireAbandonedTenderReversal(nullptr, sale_services_);  // nothing to wire without dependencies
  wireAbandonedTenderReversal(&deps_, sale_services_);
  wireAbandonedTenderReversal(&deps_, sale_services_);  // again: still one reversal per leg
  for (auto* basket : {deps_.Engine.get(), deps_.KioskEngine.get()}) {
    basket->LockTender({.Signature = "sig"}, {TestCapture("card", "r1", 500)}, {});
    // Drops the tender by another route than the first test, a reset with a stated reason, and
    // must leave the same kind of notice.
    basket->ResetBecause(std::string(pos::kAbandonCleared));
    EXPECT_EQ(basket->TakeAbandonNotice(), (pos::AbandonResult{1, 0, 0}));
  }
  // A session basket seated before the wiring, and one seated after it.
  auto later = sale_services_.SelfOrderSessions->BindTable("t2", "Table 2", "", nullptr, std::chrono::minutes(10),
                                                           std::chrono::seconds(90), clock::Now());
  ASSERT_NE(later.Basket, nullptr);
  for (const auto& session : {seated, later}) {
    // The session token makes the two request references differ, so the legs of the two tables are
    // not mistaken for one.
    session.Basket->LockTender({.Signature = "sig"}, {TestCapture("card", "r-" + session.Token, 100)}, {});
    // Removing the session must drop its tender as a reset does. The notice is then read through
    // the basket pointer that the seating answer still holds.
    sale_services_.SelfOrderSessions->Remove(session.Token);
    EXPECT_EQ(session.Basket->TakeAbandonNotice(), (pos::AbandonResult{1, 0, 0}));
  }
  // One refund for each of the four baskets. Wiring twice adds none, since the second handler
  // replaces the first rather than joining it.
  EXPECT_EQ(bus_->Calls().size(), 4u);
}

}  // namespace
}  // namespace cv::pages::checkout
