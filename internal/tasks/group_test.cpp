/*
 * Checks the group's counting and its bounded wait with real threads: tasks that end when
 * cancelled, one that throws, one that overruns, and work counted by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/thread_exit.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"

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
  // Exactly 5 at once, because Go counts a task before starting its thread. The hour-long sleeps
  // end early only through cancel.
  EXPECT_EQ(g.Running(), 5);
  cancel();
  EXPECT_TRUE(g.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(g.Running(), 0);
}

TEST(Group, AFaultEndsOnlyItsTask) {
  Group g;
  g.Go("test.faulty", [] { throw std::runtime_error("bad"); });
  EXPECT_TRUE(g.WaitFor(testsupport::kHangLimit));
}

TEST(Group, AnOverrunningTaskIsLeftBehind) {
  // Declared outside the inner block because the task still reads it after the group is destroyed.
  std::atomic<bool> release{false};
  {
    Group g;
    g.Go("test.stubborn", [&release] {
      while (!release.load()) std::this_thread::sleep_for(5ms);
    });
    EXPECT_FALSE(g.WaitFor(100ms));
    EXPECT_EQ(g.Running(), 1);
  }  // the group goes away while its task still runs, without waiting for it
  release = true;
  std::this_thread::sleep_for(20ms);
}

TEST(Group, AddAndDoneCountOutsideWork) {
  Group g;
  g.Add(2);
  g.Done();
  // Two were added and one is done, so one is still counted and the wait must time out.
  EXPECT_FALSE(g.WaitFor(10ms));
  g.Done();
  EXPECT_TRUE(g.WaitFor(10ms));
}

// The threads the exit hook has run on.
std::mutex hookedMu;
std::vector<std::thread::id> hooked;

void recordHookedThread() {
  std::lock_guard lock(hookedMu);
  hooked.push_back(std::this_thread::get_id());
}

TEST(Group, ATaskRunsTheThreadExitHooksBeforeItCountsOut) {
  base::AddThreadExitHook(recordHookedThread);
  base::AddThreadExitHook(recordHookedThread);  // the same hook again is not added twice
  Group g;
  std::thread::id task;
  g.Go("test.hooked", [&task] { task = std::this_thread::get_id(); });
  // A true result means the task has written its id and its hooks have run, so both can be read
  // from here on.
  ASSERT_TRUE(g.WaitFor(testsupport::kHangLimit));
  std::lock_guard lock(hookedMu);
  EXPECT_EQ(std::count(hooked.begin(), hooked.end(), task), 1);
}

}  // namespace
}  // namespace cv::tasks
