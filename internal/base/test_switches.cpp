/*
 * Applies the environment's test switches to the intervals and named points that callers pass in.
 * Each switch is parsed once, in a function-local static at the first call, so a later change of
 * the environment has no effect. With CV_TEST_SWITCHES off, the same functions hand back their
 * argument or do nothing.
 */
#include "internal/base/test_switches.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace cv {

#if CV_TEST_SWITCHES

std::chrono::nanoseconds SyncInterval(std::chrono::nanoseconds d) {
  static const double scale = [] {
    const char* s = std::getenv("CV_TEST_SYNC_INTERVAL_SCALE");
    double v = s && *s ? std::strtod(s, nullptr) : 1.0;
    // Text that is no number parses as 0 and so falls back to 1, like any factor out of range.
    return v > 0 && v <= 1 ? v : 1.0;
  }();
  if (scale == 1.0) return d;
  auto scaled = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
  // The floor is 200 ms, or d itself when d is shorter, so scaling never lengthens an interval: 10
  // s at 0.01 gives 100 ms and is raised to 200 ms, while 50 ms stays 50 ms.
  return std::max<std::chrono::nanoseconds>(std::min(d, std::chrono::nanoseconds(std::chrono::milliseconds(200))),
                                            scaled);
}

namespace {

long envSeconds(const char* name) {
  const char* s = std::getenv(name);
  return s && *s ? std::atol(s) : 0L;
}

// d, or the whole seconds a switch names when they are from 1 to below d.
std::chrono::nanoseconds shortenedTo(long seconds, std::chrono::nanoseconds d) {
  if (seconds <= 0 || std::chrono::seconds(seconds) >= d) return d;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::chrono::nanoseconds IdleShedPeriod(std::chrono::nanoseconds d) {
  static const long seconds = envSeconds("CV_TEST_IDLE_SHED_SECONDS");
  return shortenedTo(seconds, d);
}

std::chrono::nanoseconds ShellUnreachableAfter(std::chrono::nanoseconds d) {
  static const long seconds = envSeconds("CV_TEST_SHELL_UNREACHABLE_SECONDS");
  return shortenedTo(seconds, d);
}

void FaultPoint(std::string_view name) {
  struct Armed {
    std::string name;
    long at = 0;
  };
  static const Armed armed = [] {
    Armed a;
    const char* s = std::getenv("CV_FAULT_POINT");
    std::string v = s ? s : "";
    // The last colon splits name from count, so "a:b:3" arms the third pass of "a:b". Without a
    // colon, at stays 0 and nothing is armed.
    if (auto colon = v.rfind(':'); colon != std::string::npos) {
      a.name = v.substr(0, colon);
      a.at = std::atol(v.c_str() + colon + 1);
    }
    return a;
  }();
  static std::atomic<long> hits{0};
  if (armed.at <= 0 || name != armed.name) return;
  // Passes of other points have returned already, so hits counts the armed point alone, over all
  // threads.
  if (++hits == armed.at) ::kill(::getpid(), SIGKILL);
}

void PausePoint(std::string_view name) {
  struct Armed {
    std::string name, file;
    long at = 0;
  };
  static const Armed armed = [] {
    Armed a;
    const char* s = std::getenv("CV_PAUSE_POINT");
    const char* f = std::getenv("CV_PAUSE_FILE");
    std::string v = s ? s : "";
    a.file = f ? f : "";
    if (auto colon = v.rfind(':'); colon != std::string::npos && !a.file.empty()) {
      a.name = v.substr(0, colon);
      a.at = std::atol(v.c_str() + colon + 1);
    }
    return a;
  }();
  static std::atomic<long> hits{0};
  if (armed.at <= 0 || name != armed.name || ++hits != armed.at) return;
  // The file has to exist before the wait below, since its removal ends it.
  if (int fd = ::open(armed.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else {
    return;
  }
  while (::access(armed.file.c_str(), F_OK) == 0) ::usleep(2000);
}

#else

std::chrono::nanoseconds SyncInterval(std::chrono::nanoseconds d) { return d; }
std::chrono::nanoseconds IdleShedPeriod(std::chrono::nanoseconds d) { return d; }
std::chrono::nanoseconds ShellUnreachableAfter(std::chrono::nanoseconds d) { return d; }
void FaultPoint(std::string_view) {}
void PausePoint(std::string_view) {}

#endif

}  // namespace cv
