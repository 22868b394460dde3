#include "internal/tasks/thread_set.h"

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
  // Let the four finish, then one more start must join them, not keep them.
  for (int spins = 0; done.load() < 4 && spins < 500; ++spins) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  std::promise<void> release;
  auto gate = release.get_future().share();
  set.Start([&, gate] {
    gate.wait();
    done++;
  });
  EXPECT_EQ(set.Size(), 1u);
  release.set_value();
  set.JoinAll();
  EXPECT_EQ(done.load(), 5);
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
  ASSERT_EQ(inner_done.get_future().wait_for(5s), std::future_status::ready);
  set.JoinAll();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace cv::tasks
