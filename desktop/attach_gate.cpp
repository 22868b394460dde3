/*
 * Asks a till address over HTTP whether a server is already there, repeats that question until a
 * deadline, and picks a port for a server of the shell's own. The waiting loop reaches the probe,
 * the pause and the clock only through the AttachProbe it is given, so it can run without network
 * or real time.
 */
#include "desktop/attach_gate.h"

#include <fmt/format.h>

#include "desktop/shell_log.h"
#include "internal/base/text.h"
#include "internal/netaccess/http.h"
#include "platform/http/server.h"

namespace cv::desktop {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);
constexpr auto kProbePause = std::chrono::milliseconds(500);

}  // namespace

bool tillAlreadyRunning(std::string_view addr) {
  netaccess::Request req;
  req.url = fmt::format("http://{}/healthz", addr);
  req.max_response_body = 0;
  auto res = netaccess::NewClient(kProbeTimeout).Do(Context(), req);
  if (!res) return false;
  if (res->status == 200) return true;
  // A 503 alone is not enough, and the mark is compared exactly: "Recovery" does not count.
  return res->status == 503 && res->Get("X-CV-Mode") == "recovery";
}

std::string attachDecisionLine(bool retry_window_open, int probes, Clock::duration elapsed, bool attached) {
  return fmt::format("attach gate: {}, {} after {} probe{} over {}\n",
                     retry_window_open ? "retry window open" : "no retry window (decided immediately)",
                     attached ? "attached to an existing server" : "no existing server — spawning our own", probes,
                     probes == 1 ? "" : "s", FormatDuration(elapsed));
}

bool waitForAttach(Clock::time_point deadline, const AttachProbe& p) {
  Clock::time_point start = p.now();
  bool window_open = start < deadline;
  int probes = 0;
  bool attached = false;
  for (;;) {
    ++probes;
    if (p.probe()) {
      attached = true;
      break;
    }
    // Tested after the probe, so a deadline already reached still allows one probe, and no pause
    // follows the last one.
    if (!(p.now() < deadline)) break;
    p.sleep(kProbePause);
  }
  std::string line = attachDecisionLine(window_open, probes, p.now() - start, attached);
  // The decision line ends in a newline, which is cut off here.
  printLine(std::string_view(line).substr(0, line.size() - 1));
  return attached;
}

std::string freePort(std::string_view wanted) {
  if (!wanted.empty()) {
    if (auto l = http::Listener::Listen(fmt::format("127.0.0.1:{}", wanted))) return std::string(wanted);
  }
  auto any = http::Listener::Listen("127.0.0.1:0");
  // With port 0 the system chooses, and the listener tells which port it got.
  if (!any || any->port() <= 0) return std::string(wanted);
  return std::to_string(any->port());
}

}  // namespace cv::desktop
