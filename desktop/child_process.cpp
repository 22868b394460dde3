#include "desktop/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/paths/paths.h"

extern char** environ;

namespace cv::desktop {

namespace {

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program as the search path finds it; empty when it does not.
std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = paths::Join({dir.empty() ? "." : dir, name});
    if (isFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

std::string endText(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return paths::Dir(std::string_view(buf, static_cast<size_t>(n)));
}

bool dirHasWeb(std::string_view dir) { return isDir(paths::Join({dir, "web"})); }

std::string serverProgram(std::string_view exe_dir) {
  std::string beside = paths::Join({exe_dir, kServerProgram});
  return isFile(beside) ? beside : std::string(kServerProgram);
}

std::string serverWorkdir(std::string_view exe_dir) {
  if (dirHasWeb(exe_dir)) return std::string(exe_dir);
  std::string parent = paths::Dir(exe_dir);
  for (const std::string& candidate : {paths::Join({parent, "Resources"}), parent}) {
    if (dirHasWeb(candidate)) return candidate;
  }
  return std::string(exe_dir);
}

std::vector<std::string> filterEnv(const std::vector<std::string>& env, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    bool drop = false;
    for (const std::string& n : names) drop = drop || envName(e) == n;
    if (!drop) out.push_back(e);
  }
  return out;
}

std::vector<std::string> childEnv(const std::vector<std::string>& shell_env, std::string_view listen_addr,
                                  const std::optional<ControlChannel>& control) {
  // Control variables the shell itself inherited name another shell's
  // server: the child must never post to it.
  std::vector<std::string> env = filterEnv(shell_env, {"CV_DESKTOP_CONTROL_ADDR", "CV_DESKTOP_CONTROL_TOKEN"});
  env.push_back("CV_OPEN_BROWSER=0");
  env.push_back(fmt::format("CV_LISTEN_ADDR={}", listen_addr));
  if (control) {
    env.push_back("CV_DESKTOP_CONTROL_ADDR=" + control->addr);
    env.push_back("CV_DESKTOP_CONTROL_TOKEN=" + control->token);
  }
  // The last of a name wins, as the child reads it.
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size() && !later; ++j) later = envName(env[j]) == envName(env[i]);
    if (!later) out.push_back(env[i]);
  }
  return out;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
  reaper_ = std::thread([this] {
    // Seen ended first, reaped only under the lock: a signal sent under the
    // lock never reaches another process that got the id afterwards.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = endText(status);
    ended_cv_.notify_all();
  });
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program, const std::string& workdir,
                                                         const std::vector<std::string>& env) {
  std::string path = lookPath(program);
  if (path.empty()) return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", program));
  // Everything the child needs is made before the fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<char*> argv = {path.data(), nullptr};
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(OSError("pipe", "", errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(OSError("fork/exec", path, err));
  }
  if (pid == 0) {
    ::close(report[0]);
    // Terminate (and so stop in order) when the shell's thread that started
    // us ends, whatever ends it; a shell already gone means no child either.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int err = 0;
    if (::chdir(workdir.c_str()) == 0) {
      ::execve(path.c_str(), argv.data(), envp.data());
    }
    err = errno;
    (void)!::write(report[1], &err, sizeof err);  // unsent, the exit status 127 still tells
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(OSError("fork/exec", path, err));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  Stop(kChildStopGrace);
  if (reaper_.joinable()) reaper_.join();
}

std::optional<std::string> ChildProcess::Exited() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool ChildProcess::WaitExited(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_for(lock, limit, [this] { return ended_.has_value(); });
}

void ChildProcess::sendSignal(int sig, bool group) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ::kill(pid_, sig);
  if (group) ::kill(-pid_, sig);
}

void ChildProcess::Stop(std::chrono::nanoseconds grace) {
  sendSignal(SIGTERM, false);
  if (WaitExited(grace)) return;
  // The whole group: whatever the server started beside itself goes too.
  sendSignal(SIGKILL, true);
  // After SIGKILL the group is gone or stuck in the kernel: nothing more to do.
  (void)WaitExited(std::chrono::seconds(10));
}

}  // namespace cv::desktop
