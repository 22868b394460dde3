/*
 * Checks the idle limit at its exact edge and the life of the background task. The first test
 * drives single passes under a pinned clock, the second starts the real task and cancels it.
 */
#include "internal/pages/selforder/session_sweep.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/session_manager.h"
#include "internal/pos/service.h"
#include "internal/tasks/group.h"
#include "tests/support/times.h"

namespace cv::pages::selforder {
namespace {

using testsupport::At;

// No resolver is needed because these baskets never get an item.
std::shared_ptr<pos::SessionBasketManager> Manager() {
  return std::make_shared<pos::SessionBasketManager>(
      [] { return std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr)); });
}

pos::BindOutcome Seat(pos::SessionBasketManager& m, std::string table) {
  return m.BindTable(table, table, "", nullptr, std::chrono::minutes(10), std::chrono::seconds(90), clock::Now());
}

TEST(SessionSweep, APassDropsSessionsIdleForMoreThanTwoHours) {
  clock::ScopedPin pin(At("2026-06-01T12:00:00Z"));
  SaleServices sale;
  sale.SelfOrderSessions = Manager();
  auto gone = Seat(*sale.SelfOrderSessions, "t1");
  // One second apart, then two hours on: t1 has been idle for 2h0m1s and goes, t2 for exactly 2h
  // and stays.
  pin.Advance(std::chrono::seconds(1));
  auto kept = Seat(*sale.SelfOrderSessions, "t2");
  pin.Advance(std::chrono::hours(2));

  dbtest::LogCapture log;
  EXPECT_EQ(selfOrderSessionSweepTick(sale, clock::Now()), 1);
  EXPECT_EQ(sale.SelfOrderSessions->Get(gone.Token), nullptr);
  EXPECT_NE(sale.SelfOrderSessions->Get(kept.Token), nullptr) << "exactly 2 hours idle is kept";
  EXPECT_EQ(log.Matching("self-order: evicted 1 table session(s) idle for more than 2h0m0s, 1 still live").size(), 1u);

  EXPECT_EQ(selfOrderSessionSweepTick(sale, clock::Now()), 0);
  // The log is still the one from the first pass, so its single line is counted again.
  EXPECT_EQ(log.Matching("self-order: evicted").size(), 1u) << "a pass that drops nothing says nothing";
}

TEST(SessionSweep, TheTaskEndsWithItsContextAndNeedsAManager) {
  SaleServices without;
  tasks::Group wg;
  auto [ctx, cancel] = WithCancel(Context{});
  StartSelfOrderSessionSweep(ctx, without, wg);
  EXPECT_EQ(wg.Running(), 0);
  EXPECT_EQ(selfOrderSessionSweepTick(without, clock::Now()), 0);

  SaleServices sale;
  sale.SelfOrderSessions = Manager();
  StartSelfOrderSessionSweep(ctx, sale, wg);
  EXPECT_EQ(wg.Running(), 1);
  // The task is in its ten-minute sleep, so ending within one minute shows that cancelling wakes
  // it.
  cancel();
  EXPECT_TRUE(wg.WaitFor(std::chrono::minutes(1)));
}

}  // namespace
}  // namespace cv::pages::selforder
