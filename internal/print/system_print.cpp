/*
 * Runs lp as a child process, feeds it the text and gathers what it prints in one poll loop, then
 * turns its exit into a Status. The queue name is checked first, so a bad one starts no process.
 * Input and output are served together because lp could block on a full output pipe while text is
 * still waiting to be sent. Each descriptor belongs to an fdCloser, and a value of -1 tells the
 * loop that this direction is finished.
 */
#include "internal/print/system_print.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/base/text.h"

extern char** environ;

namespace cv::print {

namespace {

constexpr size_t kMaxQueueOutput = 64 * 1024;

bool validQueueName(std::string_view q) {
  if (q.empty()) return false;
  for (char c : q) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class fdCloser {
 public:
  explicit fdCloser(int fd = -1) : fd_(fd) {}
  ~fdCloser() { reset(); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The run's error stays attached as the cause, so callers can still test for a deadline with Is.
Error lpFailed(const Error& run, std::string_view output) {
  return Errorw(fmt::format("lp print failed: {}: {}", run.message(), TrimUnicodeSpace(output)), {run});
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return fmt::format("signal: {}", sig == SIGKILL ? "killed" : strsignal(sig));
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

Status systemPrint(const Context& ctx, std::string_view text, const Config& cfg) {
  std::string queue(TrimUnicodeSpace(cfg.Address));
  if (!queue.empty() && !validQueueName(queue)) return Fail(Error("lp print failed: invalid queue name"));

  std::vector<std::string> args = {"lp", "-t", "Corvane", "-o", "cpi=12", "-o", "lpi=8"};
  if (!queue.empty()) {
    args.emplace_back("-d");
    args.push_back(queue);
  }
  // Pointers are taken only once args is complete: a later push_back could move the strings and
  // leave argv dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // lp's input is one end of a socket pair, so that a write after lp has gone
  // fails with EPIPE instead of raising SIGPIPE in the till.
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return Fail(lpFailed(OSError("socketpair", "", errno), ""));
  }
  fdCloser in_child(in[0]), in_parent(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(lpFailed(OSError("pipe", "", errno), ""));
  fdCloser out_parent(out[0]), out_child(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 copies lose the close-on-exec flag, so lp keeps just descriptors 0, 1 and 2 of these
  // channels. Its errors share the pipe with its output.
  posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_child.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out_child.get(), 2);
  // lp and whatever it starts form a process group of their own, so that the
  // end of the context stops all of them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "lp", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Error run = rc == ENOENT ? Error("exec: \"lp\": executable file not found in $PATH") : OSError("exec", "lp", rc);
    return Fail(lpFailed(run, ""));
  }
  // The child's ends must be closed here. Otherwise the output pipe would never report its end,
  // and a send after lp has gone would not fail.
  in_child.reset();
  out_child.reset();
  ::fcntl(in_parent.get(), F_SETFL, ::fcntl(in_parent.get(), F_GETFL) | O_NONBLOCK);

  std::string output;
  std::string_view pending = text;
  // With nothing to send, lp must see the end of its input at once.
  if (pending.empty()) in_parent.reset();
  bool killed = false;
  while (out_parent.get() >= 0) {
    if (!killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    // The 50 ms limit bounds how long a finished context goes unnoticed on quiet descriptors.
    // Zeroed revents keep an interrupted poll from being taken for readiness.
    pollfd fds[2] = {{out_parent.get(), POLLIN, 0}, {in_parent.get(), POLLOUT, 0}};
    int n = in_parent.get() >= 0 ? 2 : 1;
    if (::poll(fds, static_cast<nfds_t>(n), 50) < 0 && errno != EINTR) break;
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // lp closing its input early is its business; its exit status tells.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_parent.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t r = ::read(out_parent.get(), buf, sizeof buf);
      if (r > 0) {
        // Output beyond the cap is read and dropped, so lp never blocks on a full pipe. With 65000
        // bytes held, a read of 4096 adds 536.
        output.append(buf, std::min(static_cast<size_t>(r), kMaxQueueOutput - output.size()));
      } else if (r == 0 || errno != EINTR) {
        out_parent.reset();
      }
    }
  }
  // lp may have closed its output while still reading; without this it could wait for more input
  // while waitpid waits for it.
  in_parent.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !killed) return Ok();
  Error run(exitText(status));
  // The context's error becomes the cause, next to the text of the signal.
  if (killed) run = Errorw(run.message(), {ctx.Err().value_or(ErrCanceled)});
  return Fail(lpFailed(run, output));
}

}  // namespace cv::print
