/*
 * Formats, redacts and writes log lines, and keeps the latest warnings and errors in a ring that
 * callers can list and resolve by key. A levelled message that passes the filter is redacted in
 * Emit, remembered from WARN up, then handed to the current writer; plain lines go to a separate
 * standard output and are not remembered. The ring, the standard output and each logger's writer
 * have their own locks, and Emit and PrintLine hold none of them across a write.
 */
#include "internal/logging/logger.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <typeinfo>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/redact.h"

namespace cv::logging {

namespace {

constexpr size_t kMaxProblems = 50;

std::mutex problems_mu;
// Allocated and never deleted, so logging during static destruction still finds it. Callers hold
// problems_mu.
std::deque<Problem>& Ring() {
  static auto* ring = new std::deque<Problem>();
  return *ring;
}

void Remember(Level l, std::string_view key, std::string_view msg) {
  Problem p{clock::Now(), std::string(String(l)), std::string(msg), std::string(key), false};
  std::lock_guard lock(problems_mu);
  auto& ring = Ring();
  ring.push_back(std::move(p));
  while (ring.size() > kMaxProblems) ring.pop_front();
}

std::atomic<Logger*> process_logger{nullptr};
std::once_flag init_once;

std::mutex std_mu;
std::shared_ptr<Writer>& StdOut() {
  static auto* w = new std::shared_ptr<Writer>(FdWriter(STDERR_FILENO));
  return *w;
}
bool std_redacted = false;

}  // namespace

std::string_view String(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "UNKNOWN";
}

Level parseLevel(std::string_view text) {
  std::string t = ToLowerASCII(TrimSpace(text));
  if (t == "debug") return Level::kDebug;
  if (t == "info") return Level::kInfo;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  if (t == "fatal") return Level::kFatal;
  return Level::kInfo;
}

Logger::Logger(Level level, std::shared_ptr<Writer> out) : level_(level), out_(std::move(out)) {}

void Logger::Emit(Level l, std::string_view key, std::string_view message) {
  std::string msg = Redact(message);
  if (l >= Level::kWarn) Remember(l, key, msg);
  // The line carries the real time, never the pinned clock.
  std::string line = FormatRFC3339Local(ToTime(std::chrono::system_clock::now()));
  line += " [";
  line += String(l);
  line += "] ";
  line += msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // A copy of the pointer, so a concurrent SetOutput cannot destroy the writer during the write.
  std::shared_ptr<Writer> out = Output();
  if (out) out->Write(line);
}

std::shared_ptr<Writer> Logger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::Exit(int status) {
  // _Exit skips the stdio flush along with exit handlers and destructors, so buffered output is
  // pushed out here first.
  std::fflush(nullptr);
  std::_Exit(status);
}

void Init() {
  std::call_once(init_once, [] {
    const char* env = std::getenv("CV_LOG_LEVEL");
    auto* logger = new Logger(parseLevel(env ? env : ""), RedactingWriter(FdWriter(STDOUT_FILENO)));
    {
      std::lock_guard lock(std_mu);
      if (!std_redacted) {
        StdOut() = RedactingWriter(StdOut());
        std_redacted = true;
      }
    }
    // Release pairs with the acquire in L(): a thread that sees the pointer also sees the finished
    // Logger.
    process_logger.store(logger, std::memory_order_release);
    logger->Infof("logging initialised with level={}", String(logger->level()));
  });
}

Logger& L() {
  Logger* l = process_logger.load(std::memory_order_acquire);
  if (l) return *l;
  Init();
  return *process_logger.load(std::memory_order_acquire);
}

std::shared_ptr<Writer> StdOutput() {
  std::lock_guard lock(std_mu);
  return StdOut();
}

void SetStdOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(std_mu);
  StdOut() = std::move(out);
}

void PrintLine(std::string_view text) {
  auto now = ToTime(std::chrono::system_clock::now());
  auto c = Civil(now, LocalOffsetSeconds(now));
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second);
  line += text;
  // The date prefix means the line is never empty, so back() is valid even for an empty text.
  if (line.back() != '\n') line.push_back('\n');
  StdOutput()->Write(line);
}

std::vector<Problem> Recent() {
  std::lock_guard lock(problems_mu);
  const auto& ring = Ring();
  return std::vector<Problem>(ring.rbegin(), ring.rend());
}

std::vector<Problem> OpenProblems(Time now, std::chrono::nanoseconds maxAge) {
  std::vector<Problem> out;
  // Recent returns copies, so the lock is free again and entries can be moved out. With a maxAge
  // of one hour, a two-hour-old unkeyed problem is left out, while an unresolved keyed one of that
  // age stays as long as the ring holds it.
  for (auto& p : Recent()) {
    if (p.Resolved) continue;
    if (!p.Key.empty() || maxAge <= std::chrono::nanoseconds::zero() || now - p.At <= maxAge) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

int ResolveProblems(std::string_view key) {
  // An empty key would otherwise match the problems logged without one.
  if (key.empty()) return 0;
  std::lock_guard lock(problems_mu);
  int n = 0;
  // Repeated warnings leave one entry each, so a single key can count several times.
  for (auto& p : Ring()) {
    if (!p.Resolved && p.Key == key) {
      p.Resolved = true;
      ++n;
    }
  }
  return n;
}

bool HasOpenProblem(std::string_view key) {
  if (key.empty()) return false;
  std::lock_guard lock(problems_mu);
  for (const auto& p : Ring()) {
    if (!p.Resolved && p.Key == key) return true;
  }
  return false;
}

int ResolveProblemsWhere(const std::function<bool(std::string_view)>& accept) {
  if (!accept) return 0;
  // Held across accept, and not recursive: a warning logged in accept would lock it again in
  // Remember.
  std::lock_guard lock(problems_mu);
  int n = 0;
  for (auto& p : Ring()) {
    if (p.Resolved || p.Key.empty()) continue;
    if (accept(p.Key)) {
      p.Resolved = true;
      ++n;
    }
  }
  return n;
}

void ResetProblemsForTest() {
  std::lock_guard lock(problems_mu);
  Ring().clear();
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // One allocated block holds the pointers and the strings, so a single free suffices; it is null
  // when the allocation fails, and then each frame prints as "?".
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "\n\t";
    out += symbols ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

// The second handler takes thrown values that do not derive from std::exception; one that escaped
// a thread's function would end the process.
void RecoverAndLog(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    L().Errorf("[{}] unexpected fault caught in background task: {}{}", name, e.what(), StackTrace());
  } catch (...) {
    L().Errorf("[{}] unexpected fault caught in background task: unknown exception{}", name, StackTrace());
  }
}

}  // namespace cv::logging
