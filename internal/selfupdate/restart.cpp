// The restart into an installed version: the plan and its two tasks, the
// orderly replacement after the process's normal stop, and the guard that
// puts the previous program back when the new one never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/selfupdate/internal.h"
#include "internal/updates/updates.h"

// Replaces the running process with the installed program and watches over the result from
// outside. startRestart runs two threads on copies of one RestartPlan joined by plan.shared:
// restartInto waits, runs the hook and calls plan.exec, while restartWatchdog reports if the old
// version is still there afterwards. With a stop function in the seat, reexec only stores the plan
// and asks for the stop; FinishRestart, called after it, starts the guard and executes the new
// program under the same process id. RunGuard is that guard, run from the previous program's file.
// The seat is shared by all threads under its mutex and has to be filled before a restart is asked
// for.
extern char** environ;

namespace cv::selfupdate {

namespace fs = std::filesystem;

namespace {

// What this process told the restart about itself, all guarded by mu. Callers copy what they need
// and release the lock before they call stop or execute anything.
struct Seat {
  std::mutex mu;
  // Handed unchanged to the next program; when empty, the program's path alone is used.
  std::vector<std::string> argv;
  // When empty there is no orderly stop: reexec executes the program at once and signalSelf fails.
  std::function<void()> stop;
  std::string listen_addr;
  std::shared_ptr<const procrestart::RestartPreparation> preparation;
  // The restart the stop was asked for, and what the guard needs of it.
  std::optional<RestartPlan> request;
  bool manager_restart = false;
};
// Allocated once and never freed, so detached threads can still use it while the process ends.
Seat& seat() {
  static auto* s = new Seat();
  return *s;
}

// What the restart task was about to replace the process with.
thread_local const RestartPlan* restarting = nullptr;

// Marks every descriptor above 2 instead of closing it: if the exec then fails, the process still
// has its files and sockets.
void markAllCloseOnExec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  std::vector<int> fds;
  // The numbers are collected first, because the listing holds a descriptor of its own. That one
  // is closed by the time the flags are set, and the calls on it then fail without effect.
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) fds.push_back(std::atoi(e.path().filename().c_str()));
  for (int fd : fds) {
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// The null at the end is what execve needs to find the end of the list.
std::vector<char*> cArgs(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// "[::1]:81" gives "::1" and "81": the bracket closes at index 4 and the port starts at 6. "[::1]"
// alone has length 5, less than 6, so its port is empty, as is that of a name without a colon.
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    return {std::string(hp.substr(1, close - 1)), close + 2 <= hp.size() ? std::string(hp.substr(close + 2)) : ""};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// One "/healthz" answered 200 within two seconds.
bool healthy(const std::string& host_port) {
  auto [host, port] = splitHostPort(host_port);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), port.empty() ? "8080" : port.c_str(), &hints, &res) != 0 || !res) return false;
  // Non-blocking, so that an address that swallows packets cannot hold the guard: connect returns
  // at once and poll sets the limit.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (fd >= 0) {
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also becomes writable when connecting failed; SO_ERROR tells the two apart.
    // Connecting and reading each have their own two seconds.
    if ((rc == 0 || errno == EINPROGRESS) && ::poll(&p, 1, 2000) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      std::string req = "GET /healthz HTTP/1.1\r\nHost: " + host_port + "\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a closed connection into an error, where SIGPIPE would end the guard.
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        std::string got;
        char buf[256];
        auto until = std::chrono::steady_clock::now() + 2s;
        // Twelve characters are the length of "HTTP/1.1 200"; nothing after the status is needed.
        // The short poll inside lets the loop notice its deadline.
        while (got.size() < 12 && std::chrono::steady_clock::now() < until) {
          pollfd r{fd, POLLIN, 0};
          if (::poll(&r, 1, 200) <= 0) continue;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        ok = got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200");
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

// The guard's own record of what it watches.
std::string guardPath() { return (fs::path(ops().update_dir()) / "guard.json").string(); }

// Whether the file at path is there.
bool present(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// Starts "<program>.bak --cv-update-guard <record>" outside this process's
// session and waits until it holds on to this process.
void startGuard(const RestartPlan& plan, const std::vector<std::string>& argv, const std::string& listen_addr) {
  auto& log = logging::L();
  // The guard is a process of its own and knows only what stands here. The pid stays right after
  // the exec, which replaces the program but keeps the process.
  nlohmann::json rec = {{"pid", ::getpid()},
                        {"health", healthHostPort(listen_addr)},
                        {"exe", plan.exe},
                        {"web", plan.web},
                        {"version", plan.version},
                        {"running", plan.running},
                        {"systemd", plan.systemd},
                        {"argv", argv},
                        {"failure", lastFailurePath()},
                        {"watch", guardWatchPath(::getpid())},
                        {"answered", guardAnsweredPath(::getpid())}};
  std::string path = guardPath();
  paths::MkdirAll(ops().update_dir(), 0700)
      .Ignore("the guard file written next fails and says so when the folder is missing");
  // A mark an earlier process of this id left would end the watch at once.
  ::unlink(guardAnsweredPath(::getpid()).c_str());
  {
    std::ofstream out(path, std::ios::trunc);
    out << rec.dump();
    if (!out) {
      log.Warnf("[selfupdate] the restart goes unguarded: cannot write {}", path);
      return;
    }
  }
  ::chmod(path.c_str(), 0600);
  // The guard writes one byte here once it has hold of this process. Going on sooner could let the
  // new program start and fail unwatched.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log.Warnf("[selfupdate] the restart goes unguarded: {}", OSError("pipe", path, errno));
    return;
  }
  // The .bak file is the previous program, so the guard does not depend on the new one being able
  // to run. The arguments are built before the fork, since other threads may hold the allocator's
  // lock at that moment.
  std::vector<std::string> gargs{plan.exe + ".bak", std::string(kGuardArg), path};
  auto gv = cArgs(gargs);
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // The second fork lets the middle process exit at once and be collected below. The guard then
    // belongs to no one here and leaves no zombie to the new program.
    if (::fork() == 0) {
      ::dup2(fds[1], 3);
      ::execve(gargs[0].c_str(), gv.data(), environ);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  // This process has closed its own write end, so a guard that dies early ends the wait with an
  // end of file instead of using up the ten seconds.
  pollfd p{fds[0], POLLIN, 0};
  char ready = 0;
  if (child < 0 || ::poll(&p, 1, 10000) <= 0 || ::read(fds[0], &ready, 1) != 1) {
    log.Warnf("[selfupdate] the restart goes unguarded: the guard did not start");
  }
  ::close(fds[0]);
}

}  // namespace

// Built on first use, the platform's entries laid over the defaults. The reference can be written
// to, which is how single operations are replaced.
Ops& ops() {
  static auto* o = [] {
    auto* x = new Ops(defaultOps());
    installPlatformOps(*x);
    return x;
  }();
  return *o;
}

void SetProcessSeat(std::vector<std::string> argv, std::function<void()> stop) {
  std::lock_guard lock(seat().mu);
  seat().argv = std::move(argv);
  seat().stop = std::move(stop);
}

void SetListenAddr(std::string addr) {
  std::lock_guard lock(seat().mu);
  seat().listen_addr = std::move(addr);
}

void UseRestartPreparation(std::shared_ptr<const procrestart::RestartPreparation> preparation) {
  std::lock_guard lock(seat().mu);
  seat().preparation = std::move(preparation);
}

// The returned function keeps its own share of the preparation, so a later UseRestartPreparation
// neither destroys nor changes what a plan already holds. With none set it does nothing, and
// callers need not check.
std::function<void(const Context&)> beforeRestartHook() {
  std::lock_guard lock(seat().mu);
  if (!seat().preparation) return [](const Context&) {};
  return [p = seat().preparation](const Context& ctx) { p->BeforeRestart(ctx); };
}

std::string healthHostPort(std::string_view addr) {
  auto [host, port] = splitHostPort(addr);
  if (port.empty()) port = "8080";
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Takes the operations as they are now; replacing them in ops() later does not reach a plan
// already made.
RestartPlan newRestartPlan(const std::string& exe, const std::string& version, const std::string& web) {
  RestartPlan p;
  p.exe = exe;
  p.version = version;
  p.running = updates::Running();
  p.web = web;
  p.hook = beforeRestartHook();
  p.exec = ops().exec;
  p.signal_self = ops().signal_self;
  p.smoke = ops().smoke;
  // systemd sets INVOCATION_ID for the services it starts; set but empty counts as absent.
  const char* inv = std::getenv("INVOCATION_ID");
  p.systemd = inv && *inv;
  return p;
}

namespace {

void fireIdleSeen(RestartPlan& plan) {
  {
    // Set under the lock, so the watchdog cannot check the flag, miss the notification and then
    // sleep for good.
    std::lock_guard lock(plan.shared->mu);
    plan.shared->idle_seen = true;
  }
  plan.shared->cv.notify_all();
}

}  // namespace

// Works on its own copy, so it may change the delay; only plan.shared is seen by the watchdog.
// Returning after a successful exec means the replacement is under way or, with a stop function,
// that the stop was asked for.
void restartInto(RestartPlan plan) {
  auto& log = logging::L();
  Context never;
  // With an idle check the delay and the wait come before the hook, so plugins are not stopped
  // while the till is busy. Without one the hook runs during the delay.
  if (plan.idle) {
    std::this_thread::sleep_for(plan.delay);
    waitIdle(never, plan.idle).Ignore("a context that is never cancelled waits until the till is idle; it cannot fail");
    plan.delay = 0ms;
  } else {
    fireIdleSeen(plan);
  }
  struct HookEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the hook's thread, which may outlast this function when the hook exceeds its
  // bound.
  auto end = std::make_shared<HookEnd>();
  std::thread([hook = plan.hook, end] {
    logging::RecoverAndLog("selfupdate.pendingHook", [&] {
      if (hook) hook(Context::Background());
    });
    {
      std::lock_guard lock(end->mu);
      end->done = true;
    }
    end->cv.notify_all();
  }).detach();
  std::this_thread::sleep_for(plan.delay);
  {
    std::unique_lock lock(end->mu);
    // The bound starts after the delay, so a hook without an idle check has both together.
    if (!end->cv.wait_for(lock, plan.hook_bound, [&] { return end->done; })) {
      log.Warnf("[selfupdate] stopping plugins before restart took over {} — restarting anyway",
                FormatDuration(plan.hook_bound));
    }
  }
  // The till may have become busy again while the hook ran.
  waitIdle(never, plan.idle).Ignore("a context that is never cancelled waits until the till is idle; it cannot fail");
  if (plan.idle) fireIdleSeen(plan);
  // reexec receives only the path and finds the rest of the plan here, on this same thread. It is
  // cleared again because it points to a local copy.
  restarting = &plan;
  Status st = plan.exec(plan.exe);
  restarting = nullptr;
  if (st) return;  // the process is on its way to the new program
  log.Errorf("[selfupdate] re-exec into v{} failed: {}", plan.version, st.error());
  if (plan.systemd) {
    // The smoke run decides what failed. A program that cannot run is taken back; one that can is
    // left in place and the service manager is asked to start it.
    if (auto smoke = plan.smoke(plan.exe, plan.version); !smoke) {
      if (auto back = rollbackSwap(plan.exe, plan.web); !back) {
        log.Errorf("[selfupdate] restoring the previous version failed: {}", back.error());
      } else {
        plan.shared->rolled_back.store(true);
        // The program that runs is the installed one again: the next install may come.
        restartPendingFlag().store(false);
      }
      log.WarnProblemf("selfupdate.update_failed", "[selfupdate] update to v{} could not start ({}); kept version v{}",
                       plan.version, smoke.error(), plan.running);
      return;
    }
    log.Warnf("[selfupdate] asking the service manager to restart the till on v{}", plan.version);
    if (auto sig = plan.signal_self(); sig) return;
    else log.Errorf("[selfupdate] self-restart signal failed: {}", sig.error());
  }
  log.WarnProblemf("selfupdate.restart_pending",
                   "[selfupdate] v{} is installed but v{} is still running — restart pending; restart the till to finish "
                   "the update",
                   plan.version, plan.running);
}

void restartWatchdog(RestartPlan plan) {
  {
    std::unique_lock lock(plan.shared->mu);
    plan.shared->cv.wait(lock, [&] { return plan.shared->idle_seen; });
  }
  std::this_thread::sleep_for(plan.watchdog_after);
  // After a rollback no new version is waiting. After a successful exec this thread no longer
  // exists, so the warning comes only from a process that is still the old one.
  if (plan.shared->rolled_back.load()) return;
  logging::L().WarnProblemf(
      "selfupdate.restart_pending",
      "[selfupdate] v{} is installed but v{} is still running — restart pending; restart the till to finish the update",
      plan.version, plan.running);
}

// Both threads get copies of the plan that point to the same shared state, and nobody waits for
// them.
void startRestart(const RestartPlan& plan) {
  std::thread([plan] { logging::RecoverAndLog("selfupdate.restartInto", [&] { restartInto(plan); }); }).detach();
  std::thread([plan] { logging::RecoverAndLog("selfupdate.restartWatchdog", [&] { restartWatchdog(plan); }); }).detach();
}

Status reexec(const std::string& program) {
  std::function<void()> stop;
  {
    std::lock_guard lock(seat().mu);
    stop = seat().stop;
    if (stop) {
      // Outside restartInto there is no plan to take over, and the request then carries little
      // more than the path.
      RestartPlan req = restarting ? *restarting : RestartPlan{};
      req.exe = program;
      seat().request = std::move(req);
    }
  }
  // execNow comes back only when it failed, so its result is always an error.
  if (!stop) return execNow(program);
  logging::L().Infof("[selfupdate] stopping the till to start v{}", seat().request->version);
  // Called without the lock, because stopping may lead to FinishRestart, which takes the same
  // mutex. Ok here means the stop was asked for, not that the new program runs.
  stop();
  return Ok();
}

Status signalSelf() {
  std::function<void()> stop;
  {
    std::lock_guard lock(seat().mu);
    stop = seat().stop;
    seat().manager_restart = static_cast<bool>(stop);
  }
  if (!stop) return Fail(Error("no service manager restart in this process"));
  stop();
  return Ok();
}

// Non-zero only after signalSelf found a stop function to call.
int ServiceManagerRestartStatus() {
  std::lock_guard lock(seat().mu);
  return seat().manager_restart ? 75 : 0;
}

Status execNow(const std::string& program) {
  std::vector<std::string> args;
  {
    std::lock_guard lock(seat().mu);
    args = seat().argv;
  }
  if (args.empty()) args.push_back(program);
  // Otherwise the new program would inherit open files and sockets, a listening port among them.
  markAllCloseOnExec();
  auto argv = cArgs(args);
  ::execve(program.c_str(), argv.data(), environ);
  return Fail(OSError("exec", program, errno));
}

// False means no restart was asked for. True means one was tried and failed, since success does
// not return.
bool FinishRestart() {
  std::optional<RestartPlan> req;
  std::vector<std::string> argv;
  std::string addr;
  {
    std::lock_guard lock(seat().mu);
    req = std::move(seat().request);
    // A moved-from optional still counts as filled; without the reset a second call would restart
    // with an emptied plan.
    seat().request.reset();
    argv = seat().argv;
    addr = seat().listen_addr;
  }
  if (!req) return false;
  if (argv.empty()) argv.push_back(req->exe);
  // Has to come before the exec, after which none of this code runs. If the exec fails, a guard
  // that started is already watching and takes the end of this process as a failed start.
  startGuard(*req, argv, addr);
  auto st = execNow(req->exe);
  logging::L().Errorf("[selfupdate] re-exec into v{} failed: {}", req->version, st.error());
  return true;
}

// The process id in the name is the link between the two programs: it survives the exec, so the
// new one finds the file made for the old one.
std::string guardWatchPath(int pid) {
  return (fs::path(ops().update_dir()) / fmt::format("guard-{}.watching", pid)).string();
}
std::string guardAnsweredPath(int pid) {
  return (fs::path(ops().update_dir()) / fmt::format("guard-{}.answered", pid)).string();
}

void NoteAnswering() {
  const int pid = ::getpid();
  // Only a process a guard watches has the file to rename.
  if (::rename(guardWatchPath(pid).c_str(), guardAnsweredPath(pid).c_str()) == 0) {
    logging::L().Infof("[selfupdate] the new version answers: its guard ends its watch");
  }
}

// Returns 2 for missing arguments or an unusable record, 0 when the new version answered or the
// service manager takes over, and 1 when the previous program could not be started.
int RunGuard(int argc, char** argv) {
  if (argc < 3) return 2;
  auto raw = ReadFile(argv[2]);
  // Parsing without exceptions: unreadable or broken input gives a value that is not an object and
  // is turned away below.
  auto rec = nlohmann::json::parse(raw ? *raw : std::string(), nullptr, false);
  ::unlink(argv[2]);
  if (!rec.is_object()) return 2;
  auto str = [&](const char* k) { return rec.value(k, std::string()); };
  pid_t pid = rec.value("pid", 0);
  // The descriptor stays tied to this one process even if its number is given to another later.
  // Where the kernel has no such call it is -1 and gone() falls back to the number.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The watched program renames this file once it answers; made before the
  // program can start, which waits for the word on fd 3.
  const std::string watch = str("watch"), answered = str("answered");
  if (!watch.empty()) {
    // If the file cannot be made, only the shortcut through NoteAnswering is lost; asking /healthz
    // still works.
    int fd = ::open(watch.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto endWatch = [&] {
    if (!watch.empty()) ::unlink(watch.c_str());
    if (!answered.empty()) ::unlink(answered.c_str());
  };
  char ready = 'r';
  // The parent waiting on fd 3 may be gone already; then no one is left to tell.
  (void)!::write(3, &ready, 1);
  ::close(3);
  auto gone = [&] {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    // Only ESRCH means the process is gone; a refusal for lack of rights means it is still there.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  };
  auto deadline = std::chrono::steady_clock::now() + kHealthWait;
  std::string reason;
  for (;;) {
    // The old program is still stopping and replacing itself at first; any
    // answer after that comes from the new one. Once the new one answered,
    // to whoever asked, its end is a stop, however soon it comes: the mark
    // is looked at after the end, so a mark made just before it is seen.
    const bool ended = gone();
    if (present(answered)) {
      endWatch();
      return 0;
    }
    if (ended) {
      reason = "the new program exited";
      break;
    }
    if (healthy(str("health"))) {
      endWatch();
      return 0;
    }
    // Checked after the question, so an answer that comes right at the limit still counts.
    if (std::chrono::steady_clock::now() >= deadline) {
      reason = fmt::format("no answer on /healthz within {}", FormatDuration(kHealthWait));
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  // A program that hangs has to be out of the way before the previous one needs its port and
  // files: up to 10 s after SIGTERM, then SIGKILL and up to 5 s more.
  if (!gone()) {
    ::kill(pid, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 10s; !gone() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
    if (!gone()) ::kill(pid, SIGKILL);
    for (auto until = std::chrono::steady_clock::now() + 5s; !gone() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
  }
  endWatch();
  std::string exe = str("exe");
  if (auto st = rollbackSwap(exe, str("web")); !st) {
    logging::L().Errorf("[selfupdate] restoring the previous version failed: {}", st.error());
  }
  // Left for the restored program, whose ReconcileAtStartup reports it and removes the file.
  nlohmann::json failure = {{"version", str("version")}, {"kept", str("running")}, {"reason", reason}};
  std::string failure_path = str("failure");
  {
    std::ofstream out(failure_path, std::ios::trunc);
    out << failure.dump();
  }
  ::chmod(failure_path.c_str(), 0600);
  if (rec.value("systemd", false)) return 0;  // the service manager starts the program
  // The previous program gets the arguments the stopped one had, or just its path if the record
  // has none.
  std::vector<std::string> args = rec.value("argv", std::vector<std::string>{exe});
  auto cv_args = cArgs(args);
  markAllCloseOnExec();
  ::execve(exe.c_str(), cv_args.data(), environ);
  return 1;
}

}  // namespace cv::selfupdate
