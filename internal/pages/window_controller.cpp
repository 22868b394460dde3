/*
 * Carries requests to change or leave the till's window mode to whichever process owns the window,
 * and picks that route from the environment. With a desktop shell, the mode goes into the shell
 * channel, and a form post to the shell's control address steps in when the shell has not polled
 * lately; input heartbeats go by post whenever that address is known. On a kiosk appliance a mode
 * becomes two systemctl verbs, each run as a child process with a time limit and captured output.
 * Failures come back as error values, several of them wrapping a named error that callers can test
 * with Is.
 */
#include "internal/pages/window_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/shell_channel.h"
#include "platform/http/response.h"
#include "platform/http/values.h"

extern char** environ;

namespace cv::pages {

const Error ErrKioskAppliance("this till is a dedicated kiosk appliance with no OS desktop to exit to");
const Error ErrNoDesktopShell("no desktop shell is attached to control the window");
const Error ErrShellNotConfirmed("the desktop shell did not confirm leaving the window mode");
const Error ErrNotSupported("not_supported");
const Error ErrNoShell("no_shell");

namespace {

constexpr auto kDefaultAckTimeout = std::chrono::seconds(3);
constexpr auto kControlTimeout = std::chrono::seconds(3);
constexpr auto kSystemctlTimeout = std::chrono::seconds(30);
constexpr size_t kErrorBodyBytes = 256;
constexpr size_t kMaxCommandOutput = 16 * 1024;

// An unset variable and a blank one both come back as an empty string; the null from getenv has to
// be replaced before a string is built from it.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return std::string(TrimUnicodeSpace(v ? v : ""));
}

// Decodes the raw status from waitpid. On Linux a raw 768 is a normal end with code 3 and reads
// "exit status 3".
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// Runs argv with standard output and error captured together, for at most
// limit; the program and whatever it starts are one process group, ended
// whole when the limit passes.
Status runCaptured(const std::vector<std::string>& args, std::chrono::nanoseconds limit, std::string& output) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies made onto 1 and 2 below
  // do not inherit that flag and stay open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(OSError("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // the kill below address the whole group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call. The cast only satisfies the
  // char* signature.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc is examined and not errno.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(rc == ENOENT ? Errorf("exec: \"{}\": executable file not found in $PATH", args[0])
                             : OSError("exec", args[0], rc));
  }
  // The steady clock keeps the limit true when the wall clock is set during the run.
  auto until = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    // The remainder is cut to whole milliseconds, so less than one millisecond left already counts
    // as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    // Zero is a poll slice that ran out (at most 1000 ms) and a negative value here is an
    // interrupted call; both go back to measure the time left.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of output, which comes only when no write end is open any more. That is why
    // the parent closes its own fds[1] right after the spawn.
    if (r <= 0) break;
    // Keeps the first 16384 bytes and drops the rest: with 16000 held and 4096 read, 384 are
    // added. Reading goes on after the cap, because a full pipe would block the program.
    output.append(buf, std::min(static_cast<size_t>(r), kMaxCommandOutput - std::min(kMaxCommandOutput, output.size())));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The deadline error is wrapped so that callers can tell a timeout from a program that failed by
  // itself.
  if (timed_out) return Fail(Errorw(fmt::format("{} (after {})", waitStatusText(status), FormatDuration(limit)),
                                    {ErrDeadlineExceeded}));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Fail(Error(waitStatusText(status)));
}

}  // namespace

// --- No owner --------------------------------------------------------------

Status NoopWindowController::ReleaseKiosk() { return Fail(ErrNotSupported); }

// --- The shell's control server ---------------------------------------------

HTTPWindowController::HTTPWindowController(std::string addr, std::string token, netaccess::Client client)
    : addr_(std::move(addr)), token_(std::move(token)), client_(std::move(client)) {}

Status HTTPWindowController::post(std::string_view path, std::string_view form) const {
  netaccess::Request req;
  req.method = "POST";
  req.url = fmt::format("http://{}{}", addr_, path);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-CV-Control-Token", token_}};
  req.body = netaccess::StringBody(std::string(form));
  req.content_length = static_cast<int64_t>(form.size());
  req.max_response_body = kErrorBodyBytes;
  // The background context gives callers no way to cancel; the client's own time limit ends a
  // stuck post.
  auto res = client_.Do(Context::Background(), req);
  if (!res) {
    // A request that could not be formed is worded apart from a shell that did not answer, and
    // both keep the original error inside.
    if (Is(res.error(), netaccess::ErrBadRequest)) {
      return Fail(Errorw(fmt::format("desktop shell control channel request: {}", res.error()), {res.error()}));
    }
    return Fail(Errorw(fmt::format("desktop shell control channel unreachable: {}", res.error()), {res.error()}));
  }
  // Other 2xx answers are failures too: 202 gives "desktop shell control channel: 202 Accepted".
  if (res->status == 200 || res->status == 204) return Ok();
  std::string status_text = fmt::format("{} {}", res->status, http::StatusText(res->status));
  std::string_view body = res->body;
  // Cut first, then trimmed: two spaces and 300 letters become 256 bytes, of which 254 letters
  // remain.
  body = TrimUnicodeSpace(body.substr(0, std::min(body.size(), kErrorBodyBytes)));
  if (body.empty()) return Fail(Errorf("desktop shell control channel: {}", status_text));
  return Fail(Errorf("desktop shell control channel: {}: {}", status_text, body));
}

Status HTTPWindowController::ApplyMode(std::string_view mode) {
  http::Values form;
  form.Add("mode", std::string(mode));
  return post("/apply-mode", form.Encode());
}
Status HTTPWindowController::ExitToOS() { return post("/exit-to-os", ""); }
Status HTTPWindowController::RecordInputHeartbeat() { return post("/input-heartbeat", ""); }
Status HTTPWindowController::ReleaseKiosk() { return Fail(ErrNotSupported); }

std::shared_ptr<HTTPWindowController> NewHTTPWindowControllerFromEnv() {
  std::string addr = envTrimmed("CV_DESKTOP_CONTROL_ADDR");
  if (addr.empty()) return nullptr;
  return std::make_shared<HTTPWindowController>(std::move(addr), envTrimmed("CV_DESKTOP_CONTROL_TOKEN"),
                                                netaccess::NewClient(kControlTimeout));
}

// --- The polling shell ------------------------------------------------------

ShellPollWindowController::ShellPollWindowController(std::shared_ptr<ShellChannel> ch,
                                                     std::shared_ptr<WindowController> fallback,
                                                     std::chrono::nanoseconds ack_timeout)
    : ch_(std::move(ch)), fallback_(std::move(fallback)), ack_timeout_(ack_timeout) {}

Status ShellPollWindowController::ApplyMode(std::string_view mode) {
  // The channel is set even when the shell is away, so a shell that resumes polling finds the
  // latest mode there.
  ch_->SetMode(mode);
  // A shell that polls learns the mode from the channel; one that stopped
  // polling (a long hang, a network hiccup) is told directly.
  if (fallback_ && !ch_->Attached(kShellAttachedWithin)) {
    if (auto st = fallback_->ApplyMode(mode); !st) {
      logging::L().Errorf("spawn-mode fallback apply {}: {}", mode, st.error());
    }
  }
  return Ok();
}

Status ShellPollWindowController::ExitToOS() {
  // Without a polling shell the fallback's answer is returned as it is, and the channel's mode
  // stays unchanged.
  if (!ch_->Attached(kShellAttachedWithin)) {
    if (fallback_) return fallback_->ExitToOS();
    return Fail(ErrNoDesktopShell);
  }
  ch_->SetMode("normal");
  auto limit = ack_timeout_ > std::chrono::nanoseconds::zero() ? ack_timeout_ : kDefaultAckTimeout;
  // Setting the mode is only a request; success needs the shell to report "normal" within the
  // limit.
  if (ch_->WaitApplied(Context::Background(), "normal", limit)) return Ok();
  return Fail(Errorw(fmt::format("{} (no applied=normal acknowledgement within {})", ErrShellNotConfirmed.message(),
                                 FormatDuration(limit)),
                     {ErrShellNotConfirmed}));
}

Status ShellPollWindowController::RecordInputHeartbeat() {
  // Unlike ApplyMode, this does not ask whether the shell is attached.
  if (fallback_) {
    if (auto st = fallback_->RecordInputHeartbeat(); !st) {
      logging::L().Infof("input heartbeat forward: {}", st.error());
    }
  }
  return Ok();
}

Status ShellPollWindowController::ReleaseKiosk() { return Fail(ErrNotSupported); }

// --- The kiosk appliance ----------------------------------------------------

KioskSystemdWindowController::KioskSystemdWindowController(RunFunc run)
    : run_(run ? std::move(run) : RunFunc(runSystemctlKiosk)) {}

Status KioskSystemdWindowController::ApplyMode(std::string_view mode) {
  static constexpr std::string_view kOn[] = {"enable", "start"};
  static constexpr std::string_view kOff[] = {"disable", "stop"};
  // The match is exact, so "Kiosk" takes the disable and stop pair. A failing second verb does not
  // undo the first.
  for (std::string_view verb : mode == "kiosk" ? kOn : kOff) {
    if (auto st = run_(verb); !st) return st;
  }
  return Ok();
}

Status KioskSystemdWindowController::ExitToOS() { return Fail(ErrKioskAppliance); }
Status KioskSystemdWindowController::ReleaseKiosk() { return Fail(ErrKioskAppliance); }

Status runSystemctlKiosk(std::string_view verb) {
  std::string output;
  // With -n sudo fails at once where it would otherwise ask for a password that nobody can type
  // here.
  auto st = runCaptured({"sudo", "-n", "systemctl", std::string(verb), "corvane-kiosk.service"}, kSystemctlTimeout,
                        output);
  if (st) return Ok();
  return Fail(Errorw(fmt::format("systemctl {} corvane-kiosk.service: {}: {}", verb, st.error(),
                                 TrimUnicodeSpace(output)),
                     {st.error()}));
}

// --- The choice -------------------------------------------------------------

std::shared_ptr<WindowController> newWindowController(const std::shared_ptr<ShellChannel>& ch, bool kiosk_unit_exists,
                                                      std::string_view os) {
  const char* kiosk = std::getenv("CV_KIOSK");
  if (os == "linux" && ((kiosk && std::string_view(kiosk) == "1") || kiosk_unit_exists)) {
    return std::make_shared<KioskSystemdWindowController>();
  }
  // The window mode routes ask for this mark before they serve a live poll or a toggle; the kiosk
  // branch returns without setting it.
  ch->MarkExitPath();
  return std::make_shared<ShellPollWindowController>(ch, NewHTTPWindowControllerFromEnv());
}

}  // namespace cv::pages
