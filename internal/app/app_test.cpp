/*
 * Checks the stop-path helpers that need no database: the bounded drain of a task group, the port
 * read from a listen address and the plug-in stop before a restart. Log lines are read back
 * through logging::Recent(), a record shared by the process, so the tests that read it clear it
 * first with ResetProblemsForTest().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "internal/app/app.h"
#include "internal/logging/logger.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

class NullWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};

TEST(Drain, ReportsTheGroupThatOverranByName) {
  logging::ResetProblemsForTest();
  logging::Logger log(logging::Level::kInfo, std::make_shared<NullWriter>());
  // Declared before the group, so it is destroyed after it: the task reads it by reference until
  // it ends.
  std::atomic<bool> release{false};
  tasks::Group wg;
  wg.Go("test.ignores_cancel", [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto start = std::chrono::steady_clock::now();
  drainBackgroundServices(wg, log, 200ms, "background services");
  auto took = std::chrono::steady_clock::now() - start;
  // Only a lower bound, since a busy machine may take longer than the limit.
  EXPECT_GE(took, 200ms);
  auto recent = logging::Recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Msg, "shutdown: background services still running 200ms after cancel — closing database anyway");
  // Set only after the checks above, because the overrun needs a task that is still running. The
  // wait then empties the group for the second drain.
  release = true;
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));

  // A group that empties in time logs nothing.
  logging::ResetProblemsForTest();
  drainBackgroundServices(wg, log, 10s, "background services");
  EXPECT_TRUE(logging::Recent().empty());
}

TEST(ListenPort, Table) {
  struct Case {
    const char* addr;
    int want;
  } cases[] = {{":8080", 8080},         {"127.0.0.1:9123", 9123}, {"localhost", 8080},   {":0", 8080},
               {"[::1]:9000", 9000},    {":http", 8080},          {"", 8080},            {"host:", 8080},
               {"0.0.0.0:65535", 65535}};
  for (const auto& c : cases) EXPECT_EQ(listenPort(c.addr), c.want) << c.addr;
}

class FakePlugins final : public pluginShutdowner {
 public:
  Status Shutdown(const Context& ctx) override {
    // The hook is called with Background(), so a deadline seen here is one the hook added.
    saw_deadline = ctx.Deadline().has_value();
    return Fail(Error("supervisor busy"));
  }
  bool saw_deadline = false;
};

TEST(BeforeRestart, StopsPluginsWithinABoundAndWarnsOnFailure) {
  logging::ResetProblemsForTest();
  logging::Logger log(logging::Level::kInfo, std::make_shared<NullWriter>());
  FakePlugins plugins;
  stopPluginsBeforeRestart(plugins, log)(Context::Background());
  EXPECT_TRUE(plugins.saw_deadline);
  ASSERT_EQ(logging::Recent().size(), 1u);
  EXPECT_EQ(logging::Recent()[0].Msg, "stop hardware-plugin processes before restart: supervisor busy");
}

}  // namespace
}  // namespace cv::app
