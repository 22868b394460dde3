#include "internal/pairingpush/broadcaster.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

#include <thread>
#include <vector>

namespace cv::pairingpush {
namespace {

using Wake = Signal::Wake;

// A wait that answers at once unless something is already there.
Wake Now(Signal& s) { return s.WaitUntil(Context(), std::chrono::steady_clock::now()); }

TEST(PairingPush, SignalsMergeAndNeverWait) {
  Broadcaster b(16);
  b.Publish();  // nobody listens: nothing happens
  auto sub = b.Subscribe();
  ASSERT_TRUE(sub.Ok);
  EXPECT_EQ(Now(*sub.Slot), Wake::kTimeout) << "a new subscriber starts without a signal";
  b.Publish();
  b.Publish();
  EXPECT_EQ(Now(*sub.Slot), Wake::kSignal);
  EXPECT_EQ(Now(*sub.Slot), Wake::kTimeout) << "two publishes before a read are one signal";
  b.Publish();
  EXPECT_EQ(Now(*sub.Slot), Wake::kSignal);

  // A waiting receiver wakes on the publish from another thread.
  std::thread publisher([&] { b.Publish(); });
  EXPECT_EQ(sub.Slot->WaitUntil(Context(), std::chrono::steady_clock::now() + std::chrono::hours(1)), Wake::kSignal);
  publisher.join();
}

TEST(PairingPush, TheRoomIsBoundedAndFreedByLeaving) {
  Broadcaster b(16);
  std::vector<Broadcaster::Subscription> subs;
  for (int i = 0; i < 16; ++i) {
    subs.push_back(b.Subscribe());
    ASSERT_TRUE(subs.back().Ok) << i;
  }
  auto full = b.Subscribe();
  EXPECT_FALSE(full.Ok);
  EXPECT_EQ(full.Slot, nullptr);
  full.Unsubscribe();  // does nothing

  subs[3].Unsubscribe();
  EXPECT_TRUE(subs[3].Slot->Closed()) << "leaving closes the slot";
  subs[3].Unsubscribe();  // again: nothing
  EXPECT_EQ(b.Subscribers(), 15u);
  EXPECT_TRUE(b.Subscribe().Ok) << "the freed place is taken";
  b.Publish();
  EXPECT_EQ(Now(*subs[3].Slot), Wake::kClosed) << "a slot that left hears no more";
  EXPECT_EQ(Now(*subs[4].Slot), Wake::kSignal);
}

// A publication set for later reaches the subscribers then, in time order,
// and one still waiting at the close is dropped with its thread.
TEST(PairingPush, LaterPublications) {
  Broadcaster b(4);
  auto sub = b.Subscribe();
  auto now = std::chrono::steady_clock::now();
  b.PublishAt(now + std::chrono::hours(1));
  b.PublishAt(now);
  EXPECT_EQ(sub.Slot->WaitUntil(Context(), now + testsupport::kHangLimit), Wake::kSignal);
  EXPECT_EQ(Now(*sub.Slot), Wake::kTimeout) << "the hour-later one still waits";
  b.Close();
  b.PublishAt(now);  // after the close: nothing
  EXPECT_EQ(sub.Slot->WaitUntil(Context(), now), Wake::kClosed);
}

TEST(PairingPush, ClosingEndsEveryStreamAndLaterOnesAtOnce) {
  Broadcaster b(16);
  auto sub = b.Subscribe();
  b.Publish();
  std::thread closer([&] { b.Close(); });
  closer.join();
  EXPECT_EQ(Now(*sub.Slot), Wake::kSignal) << "a signal left before the close is still taken";
  EXPECT_EQ(sub.Slot->WaitUntil(Context(), std::chrono::steady_clock::now() + std::chrono::hours(1)), Wake::kClosed);
  b.Close();           // a second close changes nothing
  sub.Unsubscribe();   // nor does leaving after the close
  EXPECT_EQ(b.Subscribers(), 0u);

  auto late = b.Subscribe();
  EXPECT_TRUE(late.Ok);
  ASSERT_NE(late.Slot, nullptr);
  EXPECT_EQ(Now(*late.Slot), Wake::kClosed) << "a stream opened during shutdown ends at once";

  {
    auto gone = std::make_unique<Broadcaster>(1);
    auto orphan = gone->Subscribe();
    gone.reset();
    orphan.Unsubscribe();  // the broadcaster is gone: nothing happens
  }
}

}  // namespace
}  // namespace cv::pairingpush
