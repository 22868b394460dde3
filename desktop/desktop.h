#pragma once
// The shell program: makes sure one till server answers on this machine,
// shows it in a window, and ends the server it started when the window
// closes. See Main for the order of things.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace cv::desktop {

class ChildProcess;

// The whole program; the exit status. Runs on the process's main thread.
// "--help" or "-h" prints usageText and ends at once with status 0; any
// argument other than "--install-autostart" prints it to the standard error
// stream after the refusal and ends at once with status 2.
int Main(int argc, char** argv);
std::string_view usageText();

enum class Readiness { kReady, kExited, kTimedOut };
struct ReadyOutcome {
  Readiness outcome = Readiness::kTimedOut;
  std::string exit_error;  // kExited: "" for status 0, else "exit status N"
};
// Up to 100 attempts: the child's end, then a connection to addr (200 ms),
// then 100 ms of rest.
ReadyOutcome waitUntilReady(const Context& ctx, const ChildProcess& child, std::string_view addr);

}  // namespace cv::desktop
