/*
 * Runs the shell from its arguments to its exit status. Arguments are settled first; then signals
 * become a cancelled context, the log is attached, and the shell either shows a till server that
 * already answers or starts one as a child and waits for its port. The same context reaches the
 * readiness wait and the windows, so a signal ends either. The control server must exist before
 * the child starts, because its address and token travel in the child's environment. A started
 * child is stopped before Main returns; a server attached to is left running.
 */
#include "desktop/desktop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/arguments.h"
#include "desktop/attach_gate.h"
#include "desktop/autostart.h"
#include "desktop/child_process.h"
#include "desktop/control.h"
#include "desktop/shell_log.h"
#include "desktop/startup_failure.h"
#include "desktop/webview_fallback.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/log_file.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"

namespace cv::desktop {

namespace {

// While connections are refused at once, the pauses alone set the length of the wait: 100 attempts
// of 100 ms make about 10 s.
constexpr int kReadyAttempts = 100;
constexpr auto kDialTimeout = std::chrono::milliseconds(200);
constexpr auto kReadyPause = std::chrono::milliseconds(100);
constexpr std::string_view kTitle = "Corvane";

// A connection to "host:port" within the limit, closed at once.
bool dial(std::string_view addr, std::chrono::milliseconds limit) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string host(addr.substr(0, colon));
  int port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Non-blocking, so that connect returns at once and the poll below, not the system's own connect
  // timeout, bounds the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connection wakes the poll too, so being woken proves nothing yet: SO_ERROR tells
    // success from failure. A timeout or an interrupted poll leaves ok false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Interrupt, terminate and hang-up close the shell as its window would. The
// web engine starts threads of its own before main, so the signals cannot be
// kept for one thread: whichever thread takes one only notes it in a pipe.
int signal_pipe[2] = {-1, -1};

// Runs inside a signal handler, where only async-signal-safe calls such as write are allowed;
// logging and cancelling are left to the reading thread. errno is put back because the interrupted
// code may be about to read it.
void noteSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  int saved = errno;
  (void)!::write(signal_pipe[1], &b, 1);  // full: the loop is waking already
  errno = saved;
}

// The returned context is cancelled by the first signal noted. SIGPIPE is ignored so that writing
// to a closed pipe or socket fails with an error instead of ending the process.
Context stopOnSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = WithCancel(Context());
  // The pipe comes before the handlers, which write to it. Without a pipe no handler is installed,
  // and the three signals keep the action they had.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return ctx;
  struct sigaction sa{};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // Detached, because its read may block for the whole life of the process; it therefore holds its
  // own copy of cancel. It reads one byte, the signal's number, and then ends.
  std::thread([cancel = cancel] {
    unsigned char b = 0;
    ssize_t n;
    while ((n = ::read(signal_pipe[0], &b, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) {
      logging::L().Infof("corvane-desktop: {} received, closing", strsignal(b));
      cancel();
    }
  }).detach();
  return ctx;
}

// An unset variable and an empty one both come back as "".
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Null on failure, which is reported but not fatal: the window then gets a null control server and
// the child's environment is built without a channel.
std::unique_ptr<ControlServer> startControl() {
  auto control = ControlServer::New();
  if (!control) {
    printError("control channel unavailable:", control.error());
    return nullptr;
  }
  return std::move(*control);
}

}  // namespace

ReadyOutcome waitUntilReady(const Context& ctx, const ChildProcess& child, std::string_view addr) {
  for (int i = 0; i < kReadyAttempts && !ctx.Done(); ++i) {
    // The child's end is looked at before the port, so a child known to be dead is not called
    // ready because something else answers on addr.
    if (auto ended = child.Exited()) return {Readiness::kExited, *ended};
    if (dial(addr, kDialTimeout)) return {Readiness::kReady, {}};
    // Cut short when ctx ends; the loop checks it.
    (void)ctx.SleepFor(kReadyPause);
  }
  // A child that ended during the last pause is still reported as exited. When ctx ended the wait
  // and the child still runs, the result is kTimedOut, so callers must check ctx first.
  if (auto ended = child.Exited()) return {Readiness::kExited, *ended};
  return {Readiness::kTimedOut, {}};
}

std::string_view usageText() {
  return "Usage: corvane-desktop [--install-autostart]\n"
         "\n"
         "Shows the till in a window of its own: attaches to a till server already\n"
         "running on 127.0.0.1:8080, or starts corvane-pos beside itself and ends it\n"
         "when the window closes.\n"
         "\n"
         "  --install-autostart  write the autostart entry that opens the till at sign-in, then exit\n"
         "  --help, -h           print this and exit\n"
         "\n"
         "Environment: CV_DATA_DIR (the data folder), CV_LOG_FILE (the log file; \"off\" for none).\n";
}

int Main(int argc, char** argv) {
  // Leaves out the program name, and stays within argv even when argc is 0: min(0, 1) gives an
  // empty range. The views point into argv.
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const Arguments asked = ReadArguments(args);
  // Asked for its usage, or given what it does not know, the shell starts
  // nothing: no window, no till.
  if (asked.command == Command::kHelp) {
    std::string_view text = usageText();
    (void)!::write(STDOUT_FILENO, text.data(), text.size());  // nothing is left to do when stdout is gone
    return 0;
  }
  if (asked.command == Command::kRefused) {
    std::string text = fmt::format("corvane-desktop: unknown option {}\n\n{}", Quote(asked.unknown), usageText());
    (void)!::write(STDERR_FILENO, text.data(), text.size());  // the exit status says it when stderr is gone
    return 2;
  }
  Context ctx = stopOnSignals();
  logging::Init();

  std::string data_dir = shellDataDir();
  ShellLogChoice log = shellLogPath(env("CV_LOG_FILE"), data_dir, logging::BuildOS());
  bool attached_log = false;
  if (log.wanted) {
    if (auto st = logging::AttachFile(log.path); !st) {
      std::string line = fmt::format("log file unavailable: {}\n", st.error());
      (void)!::write(STDERR_FILENO, line.data(), line.size());  // stderr is the last resort
    } else {
      attached_log = true;
    }
  }
  // Returns from here on go through finish, so that an attached log file is detached before the
  // status is handed back.
  auto finish = [&](int status) {
    if (attached_log) logging::DetachFile();
    return status;
  };
  logging::L().Infof("corvane-desktop starting: version={} os={}/{} args={} log_file={}", buildinfo::Version(),
                     logging::BuildOS(), logging::BuildArch(), argc - 1, Quote(logging::FilePath()));

  if (asked.command == Command::kInstallAutostart) {
    if (auto st = reconcileAutostart(true); !st) {
      printError("install autostart entry:", st.error());
      return finish(1);
    }
    return finish(0);
  }

  // The gate gets its probe, sleep and clock as functions, here the real ones.
  bool attached = waitForAttach(Clock::now(), {.probe = [] { return tillAlreadyRunning(kAttachAddr); },
                                               .sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); },
                                               .now = [] { return Clock::now(); }});
  if (attached) {
    auto control = startControl();
    logging::L().Infof("attaching to the till already running on {}", kAttachAddr);
    // A server that runs already was never given the control address: it
    // stays as it is, and running when the window closes.
    showWindow(ctx, fmt::format("http://{}", kAttachAddr), kTitle, control.get());
    return finish(0);
  }

  // One address serves three uses that must agree: the child's environment, the readiness check
  // and the window's URL.
  std::string addr = "127.0.0.1:" + freePort("8080");
  std::string exe_dir = executableDir();
  std::string program = serverProgram(exe_dir);
  std::string workdir = serverWorkdir(exe_dir);
  auto control = startControl();
  // Stays empty without a control server, which is how childEnv learns that there is none.
  std::optional<ControlChannel> channel;
  if (control) channel = ControlChannel{control->Addr(), control->Token()};
  std::vector<std::string> child_env = childEnv(processEnv(), addr, channel);
  logging::L().Infof("starting till server {} (workdir {}) on {}", program, Quote(workdir), addr);
  auto child = ChildProcess::Start(program, workdir, child_env);
  if (!child) {
    printError("failed to start the till:", child.error());
    return finish(1);
  }

  // Two dereferences: the first opens the result, the second the pointer it holds.
  ReadyOutcome ready = waitUntilReady(ctx, **child, addr);
  std::string base = "http://" + addr;
  // Checked before the outcome, because a wait cut short by a signal also reads as kTimedOut and
  // would open a window just to close it.
  if (ctx.Done()) {
    (*child)->Stop(kChildStopGrace);
    return finish(0);
  }
  switch (ready.outcome) {
    // Slowness is not treated as failure: the child still runs, so the window opens on its address
    // all the same.
    case Readiness::kTimedOut:
      logging::L().Warnf("till server not answering on {} after 10s; opening the window anyway", addr);
      [[fallthrough]];
    case Readiness::kReady:
      showWindow(ctx, base, kTitle, control.get());
      break;
    // No server is left to load a page from, so the page is built here from the embedded
    // catalogues, with the log folder and the exit error.
    case Readiness::kExited: {
      logging::L().Errorf(
          "till server exited before it accepted connections ({}); see till.log in the data folder for the reason — "
          "another Corvane may already be running against the same data",
          ready.exit_error);
      std::string lang = availableShellLang(embeddedCatalogues(), shellLang(env, platformPreferredLang()));
      std::string page = startupFailurePage(loadShellTranslator(embeddedCatalogues(), lang), lang,
                                            logFolder(log, data_dir), ready.exit_error);
      showStartupFailure(ctx, kTitle, page, control.get());
      break;
    }
  }
  // The server stops in order (its requests, background work and print
  // jobs), and only one that does not is killed.
  (*child)->Stop(kChildStopGrace);
  return finish(0);
}

}  // namespace cv::desktop
