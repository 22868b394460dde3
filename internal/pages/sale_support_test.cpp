/*
 * Checks that a customer is detached only from the basket that holds it, and that the cloud
 * check-in asks only with complete credentials. The operator window belongs to the process rather
 * than to a Deps, so the check-in test resets it before each case and once more at the end.
 */
#include "internal/pages/sale_support.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/clock/clock.h"
#include "internal/cloud/operator_window.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pos/service.h"

namespace cv::pages {
namespace {

TEST(ForgetCustomerOnBaskets, OnlyWhereAttached) {
  Deps deps;
  deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  deps.KioskEngine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  deps.Engine->SetCustomer("c-1", "Ana");
  deps.KioskEngine->SetCustomer("c-2", "Bo");
  // Only the kiosk basket holds c-2, so the register's c-1 has to survive.
  forgetCustomerOnBaskets(deps, "c-2");
  EXPECT_EQ(deps.Engine->CustomerID(), "c-1");
  EXPECT_EQ(deps.KioskEngine->CustomerID(), "");
  forgetCustomerOnBaskets(deps, "");
  EXPECT_EQ(deps.Engine->CustomerID(), "c-1");
}

// A registration missing any of the three credentials asks for nothing; a
// complete one opens the agent's window for two minutes and leaves exactly
// one wake-up pending, however often it is called.
TEST(CheckinAfterRegistration, AsksOnlyWithAllCredentials) {
  using namespace std::chrono_literals;
  // Each row but the last blanks one credential; the row with two spaces shows that the value is
  // trimmed before it is tested.
  struct Case {
    const char* what;
    std::string endpoint, store, token;
    bool asks;
  } cases[] = {
      {"no endpoint", "", "store-1", "tok", false},
      {"no store id", "https://market.example", "", "tok", false},
      {"no merchant token", "https://market.example", "store-1", "", false},
      {"a blank merchant token", "https://market.example", "store-1", "  ", false},
      {"all three", "https://market.example", "store-1", "tok", true},
  };
  // With the clock pinned, the end of the window can be compared exactly with now plus two
  // minutes.
  clock::ScopedPin pin(Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16)));
  for (const Case& c : cases) {
    cloud::ResetOperatorWindowForTest();
    Deps deps;
    deps.CloudSyncNow = std::make_shared<WakeChannel>();
    config::Config cfg;
    cfg.Marketplace.EndpointURL = c.endpoint;
    cfg.Marketplace.StoreID = c.store;
    cfg.Marketplace.MerchantToken = c.token;
    checkinAfterRegistration(deps, cfg);
    // The second call comes while the first wake-up is still pending and must not add another.
    checkinAfterRegistration(deps, cfg);
    Context ctx;
    // A wait of zero only polls: the first takes the pending wake-up, the second must find none.
    EXPECT_EQ(deps.CloudSyncNow->Wait(ctx, 0ns), c.asks) << c.what;
    EXPECT_FALSE(deps.CloudSyncNow->Wait(ctx, 0ns)) << c.what << ": one wake-up, not two";
    if (c.asks) {
      EXPECT_EQ(cloud::OperatorWindowUntil(), clock::Now() + 2min) << c.what;
    } else {
      EXPECT_FALSE(cloud::OperatorWindowOpen(clock::Now())) << c.what;
    }
  }
  // No wake-up channel (a tool's start): the window still opens.
  cloud::ResetOperatorWindowForTest();
  config::Config cfg;
  cfg.Marketplace = {.EndpointURL = "https://market.example", .StoreID = "store-1", .MerchantToken = "tok"};
  checkinAfterRegistration(Deps{}, cfg);
  // The end itself is outside the window: open at 119 seconds, closed at 120.
  EXPECT_TRUE(cloud::OperatorWindowOpen(clock::Now() + 119s));
  EXPECT_FALSE(cloud::OperatorWindowOpen(clock::Now() + 120s));
  cloud::ResetOperatorWindowForTest();
}

}  // namespace
}  // namespace cv::pages
