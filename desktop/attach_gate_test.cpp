// The attach gate: which answers count as a running till, the decision line,
// and the port a started till gets.
#include "desktop/attach_gate.h"

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/testserver_test.h"
#include "tests/support/loopback_http.h"

namespace cv::desktop {
namespace {

using namespace std::chrono_literals;

// Each row starts its own loopback server that answers with the row's status and mark, so the real
// HTTP client is exercised.
TEST(AttachGate, WhatCountsAsARunningTill) {
  struct Case {
    const char* name;
    int status;
    const char* mode;  // X-CV-Mode
    bool running;
  };
  const Case cases[] = {
      {"a running server", 200, nullptr, true},
      {"the boot-failure recovery server", 503, "recovery", true},
      {"503 without the recovery mark", 503, nullptr, false},
      {"503 with another mark", 503, "Recovery", false},
      {"something else on the port", 404, nullptr, false},
  };
  for (const Case& c : cases) {
    http::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
      EXPECT_EQ(r.path(), "/healthz");
      if (c.mode) w.header().Set("X-CV-Mode", c.mode);
      w.WriteHeader(c.status);
    });
    EXPECT_EQ(tillAlreadyRunning("127.0.0.1:" + std::to_string(server.port())), c.running) << c.name;
  }
  // Nothing listens on this port, which covers the branch where the request itself fails and there
  // is no status to judge.
  EXPECT_FALSE(tillAlreadyRunning("127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort())));
}

TEST(AttachGate, DecisionLine) {
  EXPECT_EQ(attachDecisionLine(false, 1, 1500us, true),
            "attach gate: no retry window (decided immediately), attached to an existing server after 1 probe over "
            "1.5ms\n");
  EXPECT_EQ(attachDecisionLine(false, 1, 2s, false),
            "attach gate: no retry window (decided immediately), no existing server — spawning our own after 1 "
            "probe over 2s\n");
  // Three probes take the plural "probes"; the single probe in the lines above must not.
  EXPECT_EQ(attachDecisionLine(true, 3, 1s, false),
            "attach gate: retry window open, no existing server — spawning our own after 3 probes over 1s\n");
}

TEST(AttachGate, OneProbeAtTheDeadlineSeveralBeforeIt) {
  // The clock is a variable that only the sleep callback moves, so the test takes no real time and
  // the elapsed time is exact.
  auto t0 = Clock::now();
  Clock::time_point now = t0;
  int probes = 0;
  AttachProbe p{.probe = [&] { return ++probes == 3; },
                .sleep = [&](Clock::duration d) { now += d; },
                .now = [&] { return now; }};
  // The clock stands exactly at the deadline, which counts as passed: the first probe fails and
  // the loop ends without a pause, leaving now at t0 for the next call.
  EXPECT_FALSE(waitForAttach(t0, p)) << "the shell's call: decided on one probe";
  EXPECT_EQ(probes, 1);
  probes = 0;
  // Probes run at 0, 500 ms and 1 s. The third succeeds, so two pauses have moved the clock by 1
  // s, well inside the window.
  EXPECT_TRUE(waitForAttach(t0 + 2s, p)) << "a window of 2 s: probes 500 ms apart";
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(now - t0, 1s);
}

TEST(AttachGate, FreePort) {
  int free_port = testsupport::ClosedLoopbackPort();
  EXPECT_EQ(freePort(std::to_string(free_port)), std::to_string(free_port)) << "the wanted port while it is free";
  // This listener stays open to the end of the test, so its port cannot be bound again and
  // freePort has to fall back to one the system assigns.
  auto busy = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  std::string other = freePort(std::to_string(busy->port()));
  EXPECT_NE(other, std::to_string(busy->port()));
  EXPECT_GT(std::stoi(other), 0);
  EXPECT_GT(std::stoi(freePort("")), 0) << "no wanted port: one the system assigns";
}

}  // namespace
}  // namespace cv::desktop
