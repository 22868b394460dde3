#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/logging/logger.h"

namespace cv::logging {
namespace {

using namespace std::chrono_literals;

class CaptureWriter final : public Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProblemsForTest(); }
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
};

TEST(Level, ParseAndName) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {{" Warning ", Level::kWarn}, {"DEBUG", Level::kDebug}, {"error", Level::kError},
               {"fatal", Level::kFatal},    {"verbose", Level::kInfo}, {"trace", Level::kInfo},
               {"", Level::kInfo},          {"warn", Level::kWarn}};
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.in), c.want) << c.in;
  EXPECT_EQ(String(Level::kWarn), "WARN");
  EXPECT_EQ(String(static_cast<Level>(9)), "UNKNOWN");
}

TEST_F(LoggerTest, LineShapeAndLevelFilter) {
  Logger log(Level::kError, out_);
  log.Warnf("dropped {}", 1);
  log.Errorf("kept {}", 2);
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 1u);
  // "<RFC 3339 time> [ERROR] kept 2\n"
  const std::string& line = lines[0];
  EXPECT_EQ(line.substr(line.find(' ')), " [ERROR] kept 2\n");
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_TRUE(Recent().size() == 1 && Recent()[0].Level == "ERROR") << "only the written line is remembered";

  Logger debug(Level::kDebug, out_);
  debug.Debugf("d");
  debug.Infof("i");
  debug.Warnf("w");
  EXPECT_EQ(out_->lines().size(), 4u);
  ASSERT_EQ(Recent().size(), 2u) << "DEBUG and INFO are never remembered";
  EXPECT_EQ(Recent()[0].Msg, "w");
}

TEST_F(LoggerTest, MultiLineMessageIsOneWrite) {
  Logger log(Level::kInfo, out_);
  log.Infof("first\nsecond");
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_NE(out_->lines()[0].find("first\nsecond\n"), std::string::npos);
}

TEST_F(LoggerTest, RingKeepsTheNewestFifty) {
  Logger log(Level::kInfo, out_);
  for (int i = 1; i <= 51; ++i) log.Warnf("warning {}", i);
  auto recent = Recent();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().Msg, "warning 51");
  EXPECT_EQ(recent.back().Msg, "warning 2");
}

TEST_F(LoggerTest, ResolvingByKey) {
  Logger log(Level::kInfo, out_);
  log.WarnProblemf("disk.low", "disk low: {} free", "400 MB");
  log.WarnProblemf("disk.low", "disk low again");
  log.Warnf("unkeyed");
  EXPECT_TRUE(HasOpenProblem("disk.low"));
  EXPECT_FALSE(HasOpenProblem(""));
  EXPECT_EQ(ResolveProblems(""), 0);
  EXPECT_EQ(ResolveProblems("disk.low"), 2);
  EXPECT_EQ(ResolveProblems("disk.low"), 0);
  EXPECT_FALSE(HasOpenProblem("disk.low"));
  EXPECT_EQ(Recent().size(), 3u) << "resolved problems stay in the ring";

  // Raised again after being resolved: open again.
  log.WarnProblemf("disk.low", "disk low a third time");
  EXPECT_TRUE(HasOpenProblem("disk.low"));

  log.WarnProblemf("plugin_sync.install:abc", "install failed");
  log.WarnProblemf("plugin_sync.install:def", "install failed");
  log.WarnProblemf("backup.daily_failed", "backup failed");
  int n = ResolveProblemsWhere([](std::string_view k) { return k.rfind("plugin_sync.install:", 0) == 0; });
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(HasOpenProblem("backup.daily_failed"));
  EXPECT_EQ(ResolveProblemsWhere(nullptr), 0);
}

TEST_F(LoggerTest, OpenProblemsAgeOutOnlyUnkeyedLines) {
  auto start = *ParseRFC3339("2026-03-01T10:00:00Z");
  clock::ScopedPin pin(start.time);
  Logger log(Level::kInfo, out_);
  log.Warnf("old unkeyed");
  log.WarnProblemf("backup.daily_failed", "old keyed");
  auto later = start.time + 25h;
  auto day = OpenProblems(later, 24h);
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].Key, "backup.daily_failed");
  EXPECT_EQ(OpenProblems(later, 0ns).size(), 2u);
  EXPECT_EQ(Recent()[0].At, start.time) << "problems take their time from the pinnable clock";
}

TEST_F(LoggerTest, RecoverAndLogCatchesAFaultAndNamesTheTask) {
  bool after = false;
  RecoverAndLog("netreach.probe", [] { throw std::runtime_error("boom"); });
  after = true;
  EXPECT_TRUE(after);
  auto recent = Recent();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0].Level, "ERROR");
  EXPECT_EQ(recent[0].Key, "");
  EXPECT_NE(recent[0].Msg.find("[netreach.probe]"), std::string::npos);
  EXPECT_NE(recent[0].Msg.find("boom"), std::string::npos);
}

TEST(LoggerDeath, FatalfExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger log(Level::kInfo, FdWriter(2));
        log.Fatalf("cannot go on: {}", "reason");
      },
      ::testing::ExitedWithCode(1), "\\[ERROR\\] cannot go on: reason");
}

}  // namespace
}  // namespace cv::logging
