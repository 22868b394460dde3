#include "internal/wasmrt/call_gate.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace cv::wasmrt {
namespace {

using namespace std::chrono_literals;

TEST(CallGate, SalePathEvents) {
  const std::pair<const char*, bool> cases[] = {
      {"tax.rate.ask", true},         {"fiscal.sign.start", true},    {"payment.card.authorize", true},
      {"payment.card.refund", true},  {"ui.view.ask", false},         {"export.requested.ask", false},
      {"import.requested.ask", false}, {"sale.completed", false},     {"payment.card.readers", false},
  };
  for (auto [type, want] : cases) EXPECT_EQ(IsSalePathEvent(type), want) << type;
}

// Holds n slots of one plug-in (or of distinct ones) for the test's life.
std::vector<CallGate::Release> hold(CallGate& g, int n, const std::string& plugin, bool sale, bool distinct = false) {
  std::vector<CallGate::Release> held;
  for (int i = 0; i < n; ++i) {
    auto r = g.Acquire(Context(), distinct ? plugin + std::to_string(i) : plugin, sale);
    EXPECT_TRUE(r);
    if (r) held.push_back(std::move(*r));
  }
  return held;
}

// Whether a call gets a slot: one that waits gives up after 30 ms (it waits
// for good if the gate is right), one that should start at once is given all
// the time a busy machine may take.
bool tryStart(CallGate& g, const std::string& plugin, bool sale, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = WithTimeout(Context(), limit);
  auto r = g.Acquire(ctx, plugin, sale);
  cancel();
  return r.has_value();
}
bool startsNow(CallGate& g, const std::string& plugin, bool sale) {
  return tryStart(g, plugin, sale, testsupport::kHangLimit);
}
bool waits(CallGate& g, const std::string& plugin, bool sale) { return !tryStart(g, plugin, sale, 30ms); }

TEST(CallGate, TheLastSlotsAreKeptForTheSalePath) {
  {
    CallGate g(4, 16);
    auto held = hold(g, 3, "p", false);
    EXPECT_TRUE(waits(g, "p", false));  // a fourth background call waits
    EXPECT_TRUE(startsNow(g, "p", true));  // a sale-path call starts at once
  }
  {
    CallGate g(4, 16);
    auto held = hold(g, 4, "p", true);
    EXPECT_TRUE(waits(g, "p", true));
    EXPECT_TRUE(startsNow(g, "q", true));
  }
  {
    CallGate g(4, 16);
    auto held = hold(g, 15, "p", true, /*distinct=*/true);
    EXPECT_TRUE(waits(g, "other", false));
    EXPECT_TRUE(startsNow(g, "other", true));
    auto last = hold(g, 1, "x", true);
    EXPECT_TRUE(waits(g, "other", true));  // 16 running: every call waits
  }
}

TEST(CallGate, ReleaseFreesOneSlotOnceAndWakesAWaiter) {
  CallGate g(4, 16);
  auto held = hold(g, 4, "p", true);
  auto waiter = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context(), testsupport::kHangLimit);
    auto r = g.Acquire(ctx, "p", true);
    cancel();
    return r.has_value();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return g.Waiting() == 1; }));
  held[0]();
  held[0]();  // a second call frees nothing more
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(g.Held("p"), 3);  // the waiter has given its slot back too
}

// A caller that waits keeps its place: a freed slot goes to the first waiter
// it suits, not to whoever asks next, and a waiter for a busy plug-in does not
// hold up one for a plug-in with room.
TEST(CallGate, WaitersAreServedInTheOrderTheyCame) {
  CallGate g(1, 16);
  auto held = hold(g, 1, "p", true);
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context(), testsupport::kHangLimit);
    auto r = g.Acquire(ctx, "p", true);
    cancel();
    finished.wait();  // keeps the slot until the test has looked
    return r.has_value();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return g.Waiting() == 1; }));
  EXPECT_TRUE(startsNow(g, "q", true));  // another plug-in has room
  held.clear();
  EXPECT_TRUE(waits(g, "p", true));  // came later than the waiter
  EXPECT_EQ(g.Held("p"), 1);
  done.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(g.Total(), 0);
}

TEST(CallGate, AWaiterWhoseContextEndsHoldsNothing) {
  CallGate g(1, 16);
  auto held = hold(g, 1, "p", true);
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto r = g.Acquire(ctx, "p", true);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ctx.Err()->message());
  EXPECT_EQ(g.Total(), 1);
  held.clear();
  EXPECT_EQ(g.Total(), 0);
  EXPECT_EQ(g.Held("p"), 0);
}

}  // namespace
}  // namespace cv::wasmrt
