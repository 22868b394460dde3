#pragma once
// The attach gate: one probe of the usual till address decides whether the
// shell shows a server that already runs or starts its own, and where its
// own listens.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace cv::desktop {

inline constexpr std::string_view kAttachAddr = "127.0.0.1:8080";

// One GET of "/healthz" on addr (1.5 s): a running server answers 200, one in
// its boot-failure recovery mode 503 with "X-CV-Mode: recovery"; anything
// else, and no answer, is no server.
bool tillAlreadyRunning(std::string_view addr);

using Clock = std::chrono::steady_clock;
struct AttachProbe {
  std::function<bool()> probe;
  std::function<void(Clock::duration)> sleep;
  std::function<Clock::time_point()> now;
};
// Probes until one succeeds or the deadline has passed, 500 ms apart, and
// writes the decision line. The shell passes the time of the call as the
// deadline, so it makes exactly one probe.
bool waitForAttach(Clock::time_point deadline, const AttachProbe& p);

// "attach gate: <window>, <decision> after <n> probe[s] over <duration>".
std::string attachDecisionLine(bool retry_window_open, int probes, Clock::duration elapsed, bool attached);

// The wanted port when it is free on 127.0.0.1 now, else one the system
// assigns; the wanted one again when even that fails. The port is free only
// at the moment of the test.
std::string freePort(std::string_view wanted);

}  // namespace cv::desktop
