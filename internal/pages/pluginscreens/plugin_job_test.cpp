// The job registry on its own, with time moved on by hand: its caps, the
// progress a poll hands out once, and the timers that forget jobs.
#include "internal/pages/pluginjobs/plugin_job.h"

#include <gtest/gtest.h>

namespace cv::pages::pluginjobs {
namespace {

class JobRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.SetNowForTest([this] { return now_; });
  }
  std::string Reserve(const std::string& plugin, const std::string& route = "/plugin/p/x") {
    auto id = reg_.reserve(plugin, route, CancelFunc());
    return id ? *id : "refused: " + id.error().message();
  }
  void Pass(std::chrono::seconds s) { now_ += s; }
  pluginJobRegistry reg_;
  pluginJobRegistry::Clock::time_point now_ = pluginJobRegistry::Clock::now();
};

TEST_F(JobRegistryTest, RunningJobsAreCappedPerPluginAndInAll) {
  std::string a1 = Reserve("a"), a2 = Reserve("a");
  EXPECT_EQ(a1.size(), 32u);
  EXPECT_NE(a1, a2);
  auto third = reg_.reserve("a", "/plugin/p/x", CancelFunc());
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), ErrPluginJobsBusy));
  EXPECT_EQ(third.error().message(), "plugin already runs its maximum number of jobs");
  // Another plug-in still starts, up to seven running in all.
  for (const char* p : {"b", "b", "c", "c", "d"}) EXPECT_EQ(Reserve(p).size(), 32u) << p;
  EXPECT_EQ(Reserve("e"), "refused: plugin already runs its maximum number of jobs");
  // A finished job counts no more.
  reg_.finish(a1, pluginview::Document{}, "", std::nullopt);
  EXPECT_EQ(Reserve("e").size(), 32u);
  EXPECT_EQ(Reserve("a"), "refused: plugin already runs its maximum number of jobs") << "seven run again";
}

TEST_F(JobRegistryTest, APollHandsOutProgressOnceAndAResultOnce) {
  std::string id = Reserve("a");
  // Nothing reported yet: the first consuming poll is unchanged.
  auto first = reg_.poll(id, "a", "/plugin/p/x", true);
  ASSERT_TRUE(first.found);
  EXPECT_TRUE(first.unchanged);
  EXPECT_EQ(first.pct, -1);
  reg_.progress(id, 150, "a.step");
  // A HEAD poll reads it without marking it shown.
  auto head = reg_.poll(id, "a", "/plugin/p/x", false);
  EXPECT_EQ(head.pct, 100);
  EXPECT_FALSE(head.unchanged);
  auto seen = reg_.poll(id, "a", "/plugin/p/x", true);
  EXPECT_FALSE(seen.unchanged);
  EXPECT_EQ(seen.key, "a.step");
  EXPECT_TRUE(reg_.poll(id, "a", "/plugin/p/x", true).unchanged);
  reg_.progress(id, -5, "");
  auto lower = reg_.poll(id, "a", "/plugin/p/x", true);
  EXPECT_EQ(lower.pct, 0);
  EXPECT_EQ(lower.key, "a.step") << "an empty key keeps the message";
  EXPECT_FALSE(lower.unchanged);

  // Another plug-in's or route's poll finds nothing.
  EXPECT_FALSE(reg_.poll(id, "b", "/plugin/p/x", true).found);
  EXPECT_FALSE(reg_.poll(id, "a", "/plugin/p/y", true).found);
  EXPECT_FALSE(reg_.owner(id, "/plugin/p/y"));
  EXPECT_EQ(reg_.owner(id, "/plugin/p/x"), "a");

  reg_.finish(id, std::nullopt, "/plugin/p/done", std::nullopt);
  reg_.progress(id, 50, "a.late");
  reg_.finish(id, std::nullopt, "", Error("late"));
  EXPECT_TRUE(reg_.poll(id, "a", "/plugin/p/x", false).found) << "a HEAD poll takes nothing";
  auto done = reg_.poll(id, "a", "/plugin/p/x", true);
  EXPECT_EQ(done.state, pluginJobState::kDone) << "the first finish stands";
  EXPECT_EQ(done.redirect, "/plugin/p/done");
  EXPECT_EQ(done.pct, 0) << "progress after the finish changes nothing";
  EXPECT_FALSE(reg_.poll(id, "a", "/plugin/p/x", true).found) << "handed out once";
}

TEST_F(JobRegistryTest, UnpolledJobsAndUnfetchedResultsAreForgotten) {
  // A running job polled within 15 s stays; one left longer is cancelled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto kept = reg_.reserve("a", "/plugin/p/x", cancel);
  ASSERT_TRUE(kept);
  Pass(std::chrono::seconds(10));
  EXPECT_FALSE(reg_.abandon(*kept));
  EXPECT_FALSE(reg_.poll(*kept, "b", "/plugin/p/x", true).found) << "and keeps no other plug-in's job alive";
  Pass(std::chrono::seconds(6));
  EXPECT_TRUE(reg_.abandon(*kept));
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(reg_.poll(*kept, "a", "/plugin/p/x", true).found);
  EXPECT_TRUE(reg_.abandon(*kept)) << "a job that is gone stops its task";

  // Five finished results of one plug-in: the one that finished first goes.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Reserve("a"));
    reg_.finish(ids.back(), pluginview::Document{}, "", std::nullopt);
    EXPECT_FALSE(reg_.abandon(ids.back())) << "a finished job is not abandoned";
    Pass(std::chrono::seconds(1));
  }
  EXPECT_FALSE(reg_.poll(ids[0], "a", "/plugin/p/x", false).found);
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(reg_.poll(ids[i], "a", "/plugin/p/x", false).found) << i;
  // Results nobody fetches are gone 30 s after they finished.
  Pass(std::chrono::seconds(27));
  EXPECT_TRUE(reg_.poll(ids[4], "a", "/plugin/p/x", false).found);
  EXPECT_FALSE(reg_.poll(ids[1], "a", "/plugin/p/x", false).found);
  Pass(std::chrono::seconds(3));
  EXPECT_EQ(reg_.SizeForTest(), 0u);

  // Cancelling the running jobs of one route leaves the others.
  std::string x = Reserve("a"), y = Reserve("a", "/plugin/p/y");
  EXPECT_EQ(reg_.cancelRunning("a", "/plugin/p/x"), 1);
  EXPECT_FALSE(reg_.poll(x, "a", "/plugin/p/x", false).found);
  EXPECT_TRUE(reg_.poll(y, "a", "/plugin/p/y", false).found);
  // The server stopping ends every running job and keeps finished results.
  std::string z = Reserve("b");
  reg_.finish(z, pluginview::Document{}, "", std::nullopt);
  EXPECT_EQ(reg_.cancelAll(), 1);
  EXPECT_FALSE(reg_.poll(y, "a", "/plugin/p/y", false).found);
  EXPECT_TRUE(reg_.poll(z, "b", "/plugin/p/x", false).found);
}

}  // namespace
}  // namespace cv::pages::pluginjobs
