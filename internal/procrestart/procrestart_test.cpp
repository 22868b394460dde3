/*
 * Runs real restarts against a captured log, since the outcome of the detached thread shows only
 * there. One test takes the re-execution path and the other the in-process path; both wait for the
 * final error line before they check what ran.
 */
#include "internal/procrestart/procrestart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/logging/logger.h"
#include "internal/procrestart/fake_preparation_test.h"
#include "tests/support/log_capture.h"
#include "tests/support/eventually.h"

namespace cv::procrestart {
namespace {

using namespace std::chrono_literals;

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logging::L().Output();
    logging::L().SetOutput(log_);
  }
  // The logger output and both slots are process-wide, so they are put back for the next test.
  void TearDown() override {
    logging::L().SetOutput(saved_);
    SetInProcessRestarter(nullptr);
    UseRestartPreparation(nullptr);
  }
  // Polls every 10 ms up to kHangLimit, because the line is written by another thread.
  bool WaitForLog(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (log_->text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<logging::Writer> saved_;
};

TEST_F(RestartTest, ReExecutionIsRefusedAndLoggedWithoutTheHook) {
  std::atomic<bool> hook_ran{false};
  UseRestartPreparation(testing::PreparationOf([&](const Context&) { hook_ran = true; }));
  EXPECT_FALSE(Supported());
  auto start = std::chrono::steady_clock::now();
  Restart();
  // Checked well inside the 1.5 s delay, so a failure line here would mean that Restart had
  // waited.
  EXPECT_EQ(log_->text().find("re-exec failed"), std::string::npos) << "Restart returns before it re-executes";
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, hence the string is built from exe and n.
  EXPECT_NE(log_->text().find("[INFO] [procrestart] restarting " + std::string(exe, n) + " in 1.5s\n"),
            std::string::npos)
      << log_->text();
  ASSERT_TRUE(WaitForLog("[ERROR] [procrestart] re-exec failed (restart manually): in-place process restart isn't "
                         "available on Windows; close and reopen Corvane\n"))
      << log_->text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRestartDelay);
  EXPECT_FALSE(hook_ran) << "the hook belongs to in-process restarts";
}

// A shared counter proves the order: the hook takes 1 and the restarter 2. The restarter fails on
// purpose, because its logged error is what tells the test that both have run.
TEST_F(RestartTest, InProcessRestartRunsTheHookFirst) {
  std::atomic<int> order{0};
  std::atomic<int> hook_at{0}, restart_at{0};
  UseRestartPreparation(testing::PreparationOf([&](const Context& ctx) {
    EXPECT_FALSE(ctx.Done());
    hook_at = ++order;
  }));
  SetInProcessRestarter([&]() -> Status {
    restart_at = ++order;
    return Fail(Error("host busy"));
  });
  EXPECT_TRUE(Supported());
  Restart();
  EXPECT_NE(log_->text().find("[INFO] [procrestart] restarting in-process in 1.5s\n"), std::string::npos);
  ASSERT_TRUE(WaitForLog("[ERROR] [procrestart] in-process restart failed (restart manually): host busy\n"))
      << log_->text();
  EXPECT_EQ(hook_at, 1);
  EXPECT_EQ(restart_at, 2);
}

}  // namespace
}  // namespace cv::procrestart
