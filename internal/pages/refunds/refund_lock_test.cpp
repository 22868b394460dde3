/*
 * Checks a lock kept per key: lock(ctx, key) waits until the key is free or the context ends, and
 * gives back either a callable that unlocks or the context's error. An entry lives while somebody
 * holds or waits for its key, so size() back at 0 shows that nothing was left behind, and
 * users(key) counts the holder and the waiters together. Callers that have to wait run on another
 * thread or under a deadline, so the test's own thread stays able to unlock.
 */
#include "internal/pages/refunds/refund_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/eventually.h"

namespace cv::pages::refunds {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLocks, ASecondLockOfAHeldKeyWaitsForTheUnlock) {
  keyedLocks locks;
  auto first = locks.lock(Context(), "sale-1");
  ASSERT_TRUE(first);
  // A second lock of the held key ends only with its context.
  {
    auto [ctx, cancel] = WithTimeout(Context(), 20ms);
    auto refused = locks.lock(ctx, "sale-1");
    ASSERT_FALSE(refused) << "the key is still held";
    EXPECT_TRUE(Is(refused.error(), ErrDeadlineExceeded)) << refused.error().message();
  }
  // This thread still has to call the first unlock, so the second lock is asked for on another.
  // Whether it asks before or after that call, it ends up with the key.
  auto second = std::async(std::launch::async, [&] { return locks.lock(Context(), "sale-1"); });
  (*first)();
  auto u = second.get();
  ASSERT_TRUE(u);
  EXPECT_EQ(locks.size(), 1u);
  (*u)();
  EXPECT_EQ(locks.size(), 0u) << "a key nobody holds or waits for leaves no entry";
}

TEST(KeyedLocks, ACancelledWaiterHoldsNothingAndTheEntryGoesWithTheLastUnlock) {
  keyedLocks locks;
  auto holder = locks.lock(Context(), "sale-1");
  ASSERT_TRUE(holder);
  auto [ctx, cancel] = WithCancel(Context());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return locks.lock(c, "sale-1"); });
  // Cancelled once it waits for the key, not before it asked.
  ASSERT_TRUE(testsupport::Eventually([&] { return locks.users("sale-1") == 2; }));
  cancel();
  auto got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
  EXPECT_EQ(locks.size(), 1u) << "the holder's entry stays";

  auto [late, late_cancel] = WithTimeout(Context(), 50ms);
  auto timed_out = locks.lock(late, "sale-1");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded)) << timed_out.error().message();

  (*holder)();
  EXPECT_EQ(locks.size(), 0u);
  auto again = locks.lock(Context(), "sale-1");
  ASSERT_TRUE(again) << "the cancelled waiters left the key free";
  (*again)();
}

TEST(KeyedLocks, UnlockingTwiceReleasesOnceAndDoesNotFreeTheNextHolder) {
  keyedLocks locks;
  auto first = locks.lock(Context(), "sale-1");
  ASSERT_TRUE(first);
  (*first)();
  auto second = locks.lock(Context(), "sale-1");
  ASSERT_TRUE(second);
  (*first)();  // a stale second call must not release the new holder
  EXPECT_EQ(locks.size(), 1u);
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  EXPECT_FALSE(locks.lock(ctx, "sale-1")) << "the second holder still holds the key";
  (*second)();
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocks, DifferentKeysNeverWaitForEachOther) {
  keyedLocks locks;
  auto a = locks.lock(Context(), "sale-1");
  ASSERT_TRUE(a);
  // One thread takes both keys, so if the second waited for the first, nobody could unlock it. The
  // 2 s limit turns that into a failed assertion instead of a hang.
  auto [ctx, cancel] = WithTimeout(Context(), 2s);
  auto b = locks.lock(ctx, "sale-2");
  ASSERT_TRUE(b);
  EXPECT_EQ(locks.size(), 2u);
  (*a)();
  (*b)();
}

// Many callers on one key: never two inside at once, and nothing left after.
TEST(KeyedLocks, ManyCallersOfOneKeyRunOneAtATime) {
  keyedLocks locks;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto u = locks.lock(Context(), "sale-1");
        ASSERT_TRUE(u);
        // The value comes from the increment itself, so a caller entering beside another would
        // read 2 and lift most above 1.
        int now = ++inside;
        most = std::max(most.load(), now);
        --inside;
        (*u)();
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 50 rounds each. A failed ASSERT_TRUE inside a thread only returns from its
  // lambda, which would leave this count short.
  EXPECT_EQ(done, 400);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace cv::pages::refunds
