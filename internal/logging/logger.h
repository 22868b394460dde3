#pragma once
// The process logger. One Logger per process (L()); every component writes its
// levelled lines through it. Each line is filtered by level, formatted,
// redacted, remembered as a problem when it is WARN or above, and written as one
// "<RFC 3339 time> [<LEVEL>] <message>" line. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/logging/writer.h"

namespace cv::logging {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL"; "UNKNOWN" for any other value.
std::string_view String(Level level);
// The level named by a configuration value; anything unknown is INFO.
Level parseLevel(std::string_view text);

class Logger {
 public:
  Logger(Level level, std::shared_ptr<Writer> out);

  Level level() const { return level_; }
  bool Enabled(Level l) const { return l >= level_; }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    logKeyf(Level::kDebug, {}, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    logKeyf(Level::kInfo, {}, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    logKeyf(Level::kWarn, {}, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    logKeyf(Level::kError, {}, f, std::forward<A>(a)...);
  }
  // A WARN line remembered under a problem key that a later call may resolve.
  template <class... A>
  void WarnProblemf(std::string_view key, fmt::format_string<A...> f, A&&... a) {
    logKeyf(Level::kWarn, key, f, std::forward<A>(a)...);
  }
  // An ERROR line, then the process ends with status 1 at once (no clean-up).
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    logKeyf(Level::kError, {}, f, std::forward<A>(a)...);
    Exit(1);
  }

  template <class... A>
  void logKeyf(Level l, std::string_view key, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(l)) return;
    Emit(l, key, fmt::format(f, std::forward<A>(a)...));
  }

  // Writes an already formatted message (after the level filter).
  void Emit(Level l, std::string_view key, std::string_view message);

  // The writer behind the line writer; swapped when the log file is attached.
  std::shared_ptr<Writer> Output() const;
  void SetOutput(std::shared_ptr<Writer> out);

  [[noreturn]] static void Exit(int status);

 private:
  Level level_;
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
};

// Creates the process logger once ("CV_LOG_LEVEL", standard output, redacted);
// later calls do nothing.
void Init();
// The process logger (initialised on first use).
Logger& L();

// The process-wide standard log output for plain lines: "YYYY/MM/DD HH:MM:SS text",
// redacted, on standard error (and the log file once attached).
std::shared_ptr<Writer> StdOutput();
void SetStdOutput(std::shared_ptr<Writer> out);
void PrintLine(std::string_view text);
template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  PrintLine(fmt::format(f, std::forward<A>(a)...));
}

// One remembered line of level WARN or above.
struct Problem {
  Time At;
  std::string Level;
  std::string Msg;
  std::string Key;
  bool Resolved = false;
};

// The remembered problems (the newest 50), newest first.
std::vector<Problem> Recent();
// Unresolved problems, newest first; unkeyed ones older than maxAge are left
// out (maxAge zero or negative keeps them all).
std::vector<Problem> OpenProblems(Time now, std::chrono::nanoseconds maxAge);
// Marks every unresolved problem with exactly this key resolved; returns how many.
int ResolveProblems(std::string_view key);
bool HasOpenProblem(std::string_view key);
// Resolves every unresolved keyed problem whose key the predicate accepts. The
// predicate runs under the problems lock: it must not log at WARN or above.
int ResolveProblemsWhere(const std::function<bool(std::string_view)>& accept);

// The calling thread's stack, one frame a line, each line begun with a line
// feed and a tab.
std::string StackTrace();

// Runs a task body; an exception that escapes it is caught and logged at ERROR
// with the task's name and a stack trace, and the task ends normally.
void RecoverAndLog(std::string_view name, const std::function<void()>& body);

// Empties the problem ring (tests only).
void ResetProblemsForTest();

}  // namespace cv::logging
