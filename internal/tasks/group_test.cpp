#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "internal/base/context.h"
#include "internal/tasks/group.h"

namespace cv::tasks {
namespace {

using namespace std::chrono_literals;

TEST(Group, TasksThatHonourCancellationDrainWithinTheBound) {
  Group g;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    g.Go("test.worker", [ctx = ctx, &finished] {
      ctx.SleepFor(1h);
      finished++;
    });
  }
  EXPECT_EQ(g.Running(), 5);
  cancel();
  EXPECT_TRUE(g.WaitFor(5s));
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(g.Running(), 0);
}

TEST(Group, AFaultEndsOnlyItsTask) {
  Group g;
  g.Go("test.faulty", [] { throw std::runtime_error("bad"); });
  EXPECT_TRUE(g.WaitFor(5s));
}

TEST(Group, AnOverrunningTaskIsLeftBehind) {
  std::atomic<bool> release{false};
  auto start = std::chrono::steady_clock::now();
  {
    Group g;
    g.Go("test.stubborn", [&release] {
      while (!release.load()) std::this_thread::sleep_for(5ms);
    });
    EXPECT_FALSE(g.WaitFor(100ms));
    EXPECT_EQ(g.Running(), 1);
  }  // the group goes away while its task still runs
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  release = true;
  std::this_thread::sleep_for(20ms);
}

TEST(Group, AddAndDoneCountOutsideWork) {
  Group g;
  g.Add(2);
  g.Done();
  EXPECT_FALSE(g.WaitFor(10ms));
  g.Done();
  EXPECT_TRUE(g.WaitFor(10ms));
}

}  // namespace
}  // namespace cv::tasks
