/*
 * Finds out whether the system has a print destination by running lpstat, and keeps the answer for
 * a while. LpstatProber finds the program, runs it with a time limit and maps its exit and output
 * to a DestState. CachedProber wraps any prober: State returns the last known answer at once and
 * starts a background probe when that is stale, while Refresh probes on the caller's thread. The
 * mutex guards the cached state and the busy flag and is not held while a probe runs.
 */
#include "internal/print/sysprobe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/logging/logger.h"

extern char** environ;

namespace cv::print {

const Error ErrCommandNotFound("executable file not found in $PATH", "not_found");

namespace {

constexpr auto kDefaultProbeLimit = std::chrono::seconds(2);
constexpr size_t kMaxProbeOutput = 64 * 1024;

}  // namespace

// Takes the first match in PATH order. A directory of that name or a file without execute
// permission is passed over, and an empty entry stands for the current directory.
Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (auto dir : Split(path ? path : "", ':')) {
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Fail(ErrCommandNotFound);
}

DestState LpstatProber::Probe(const Context& ctx) {
  auto found = LookPath ? LookPath("lpstat") : lookPath("lpstat");
  // A missing lpstat is a definite "none"; any other lookup error leaves the state unknown.
  if (!found) return Is(found.error(), ErrCommandNotFound) ? DestState::DestNone : DestState::DestUnknown;
  const auto limit = Timeout.count() > 0 ? Timeout : std::chrono::nanoseconds(kDefaultProbeLimit);
  auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(limit));
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  int out[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; the dup2 below
  // gives the child its own copy as standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return DestState::DestUnknown;
  std::string path = *found, arg = "-e";
  char* argv[] = {path.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads a new process group whose id is its pid, so a kill of -pid also reaches
  // processes it started in that group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return DestState::DestUnknown;
  }

  std::string output;
  bool killed = false;
  // Something outside the killed group could still hold the pipe open, so reading stops after one
  // more limit. With the default, the kill comes at about 2 seconds and the loop ends at about 4.
  std::optional<Context::Clock::time_point> give_up;  // the pipes' grace after the kill
  for (;;) {
    if (!killed && run_ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      give_up = Context::Clock::now() + limit;
    }
    if (give_up && Context::Clock::now() > *give_up) break;
    pollfd p{out[0], POLLIN, 0};
    // The short wait lets the loop notice a cancelled context within about 50 ms even when no
    // output arrives.
    if (::poll(&p, 1, 50) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r > 0) {
        // Past 64 KiB nothing more is kept, but reading goes on so that the child does not block
        // on a full pipe.
        output.append(buf, std::min(static_cast<size_t>(r), kMaxProbeOutput - output.size()));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(out[0]);
  if (!killed && run_ctx.Done()) {
    ::kill(-pid, SIGKILL);
    killed = true;
  }
  int status = 0;
  // Reaps the child so that it does not stay a zombie; a signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output counts only after a normal exit with status 0 within the limit. Otherwise a partial or
  // empty listing could pass for an answer.
  if (killed || run_ctx.Done() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return DestState::DestUnknown;
  return TrimUnicodeSpace(output).empty() ? DestState::DestNone : DestState::DestAvailable;
}

CachedProber::CachedProber(std::shared_ptr<DestProber> inner, std::chrono::nanoseconds ttl,
                           std::function<Clock::time_point()> now, std::function<void(std::function<void()>)> spawn)
    : inner_(std::move(inner)), ttl_(ttl), now_(std::move(now)), spawn_(std::move(spawn)) {}

DestState CachedProber::State() {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // An answer exactly ttl old is already stale, and before the first probe have_ is false, so
    // the first call starts one.
    const bool fresh = have_ && now_() - at_ < ttl_;
    if (!fresh && !busy_) {
      busy_ = true;
      start = true;
    }
  }
  // Called without the lock because refresh takes it: a spawn function that runs its argument at
  // once would otherwise deadlock. In that case the state read below is already the new one.
  if (start) spawn_([this] { refresh(Context::Background()); });
  std::lock_guard lock(mu_);
  return state_;
}

DestState CachedProber::Refresh(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Keeps State from starting a background probe while this one runs.
    busy_ = true;
  }
  return refresh(ctx);
}

DestState CachedProber::refresh(const Context& ctx) {
  // Clears the busy flag even if the probe throws; the old state is then kept. The lock below is
  // declared later and so released first, which lets this destructor take it.
  struct Release {
    CachedProber* self;
    ~Release() {
      std::lock_guard lock(self->mu_);
      self->busy_ = false;
    }
  } release{this};
  const DestState got = inner_->Probe(ctx);
  std::lock_guard lock(mu_);
  state_ = got;
  // Taken after the probe, so a slow probe does not use up part of the ttl.
  at_ = now_();
  have_ = true;
  return got;
}

std::shared_ptr<CachedProber> NewCachedProber(std::shared_ptr<DestProber> inner, std::chrono::nanoseconds ttl) {
  return std::make_shared<CachedProber>(std::move(inner), ttl, [] { return CachedProber::Clock::now(); },
                                        [](std::function<void()> fn) {
                                          std::thread([fn = std::move(fn)] {
                                            logging::RecoverAndLog("print.sysprobe", fn);
                                          }).detach();
                                        });
}

}  // namespace cv::print
