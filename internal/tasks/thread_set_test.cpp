#include "internal/tasks/thread_set.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace cv::tasks {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSet, JoinAllWaitsForEveryBodyAndFinishedThreadsAreReapedByTheNextStart) {
  ThreadSet set;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) set.Start([&] { done++; });
  ASSERT_TRUE(testsupport::Eventually([&] { return done.load() == 4; }));
  // Once the four are out of the way, a start joins them instead of keeping
  // them: the set holds only the threads that still wait at the gate. (A
  // thread is out of the way a little after its body, so the first start
  // may come too early.)
  std::promise<void> release;
  auto gate = release.get_future().share();
  size_t waiting = 0;
  EXPECT_TRUE(testsupport::Eventually([&] {
    set.Start([&, gate] {
      gate.wait();
      done++;
    });
    return set.Size() == ++waiting;
  })) << set.Size() << " threads for " << waiting << " waiting";
  release.set_value();
  set.JoinAll();
  EXPECT_EQ(done.load(), 4 + static_cast<int>(waiting));
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ThreadSet, AThreadOfTheSetMayStartAnother) {
  ThreadSet set;
  std::atomic<int> ran{0};
  std::promise<void> inner_done;
  set.Start([&] {
    ran++;
    set.Start([&] {
      ran++;
      inner_done.set_value();
    });
  });
  ASSERT_EQ(inner_done.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  set.JoinAll();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace cv::tasks
