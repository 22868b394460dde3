/*
 * Runs plug-in programs as child processes and keeps one record and one watcher thread for each
 * start. StartPlugin checks the plug-in's registry row and path, spawns the program and hands the
 * record to monitor, which waits for the end and spawns again after a pause. Stopping sets the
 * record's stopped flag under mu_ before the process is ended, and that is how the watcher tells a
 * wanted end from a crash. Reconcile and AutoStartPlugins drive these same methods from the
 * registry. Where locks nest, the order is start_mu_, then mu_, then wg_mu_.
 */
#include "internal/base/sha256.h"
#include "internal/plugins/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/pluginreg/plugin_repo.h"

extern char** environ;

namespace cv::plugins {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the processes_ map and the watcher thread, so it outlives its removal from the map.
// Once the record is in the map, its changing fields are read and written under mu_.
struct Supervisor::Process {
  std::string id, program, digest, folder, version, entry;
  std::vector<std::string> args;
  RestartPolicy policy;
  Context parent;  // what the first start was given: a new program runs under it too
  int pid = -1;
  bool alive = false;  // pid is a child not yet reaped
  Time startedAt{};
  int restarts = 0;
  bool stopped = false;
  // The context of the current process and its cancel function; cancelling it makes the watcher
  // kill the process. Each restart puts a new pair here.
  std::pair<Context, CancelFunc> ctx;
};

namespace {

// What a plug-in's process may see of the till's environment: no secret,
// token or till setting.
constexpr const char* kPassedEnv[] = {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};

// Starts the program when it is still the one installed; its pid.
Result<int> spawnChecked(const Supervisor::Process& p) {
  if (p.ctx.first.Done()) return Fail(Error("context ended before the start"));
  // Hashed anew at every spawn, the watcher's restarts included, so a file replaced since
  // StartPlugin read the digest is refused here.
  auto sum = FileSHA256Hex(p.program);
  if (!sum) return Fail(Errorf("{} cannot be read", p.program));
  if (*sum != p.digest) return Fail(Errorf("{} is not the installed program (SHA-256 {})", p.program, *sum));
  std::vector<std::string> env;
  for (const char* name : kPassedEnv) {
    if (const char* v = ::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
  }
  // argv and envp only point into p.args and env. The env strings are therefore complete before
  // their addresses are taken, and neither list may change until posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(p.program.c_str())}, envp;
  for (const auto& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 0 is opened for reading, 1 and 2 for writing, so the program has valid standard
  // streams but shares none of the till's.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, p.folder.c_str());
  // The till blocks its stop signals for its own threads and ignores some;
  // the program starts with none of that, so it can be asked to end.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, p.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) return Fail(Errorf("{}: {}", p.program, std::strerror(rc)));
  return pid;
}

// Turns a wait status into the audit detail: exit code 0 gives an empty text, exit code 3 gives
// "error=exit status 3", and a death by signal gives the signal's name.
std::string exitText(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : fmt::format("error=exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("error=signal: {}", strsignal(WTERMSIG(status)));
  return "error=ended";
}

}  // namespace

bool IsProcessRuntime(std::string_view runtime) { return runtime == "go" || runtime == "native"; }

// With only 3 restarts the longest pause is 4 s, so the 30 s ceiling comes into play only if the
// count is raised.
RestartPolicy AutoStartPolicy() { return {true, 3, 5min, 1s, 30s}; }

Supervisor::Supervisor(std::shared_ptr<db::DB> db, std::string plugins_dir)
    : db_(std::move(db)), dir_(std::move(plugins_dir)), os_(logging::BuildOS()), channel_(buildinfo::CurrentChannel()) {}

Supervisor::~Supervisor() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  // Shutdown must come before the joins: it ends the processes the watchers wait for, and past its
  // deadline it cancels their contexts. The joins themselves are required, since destroying a
  // joinable std::thread terminates the program.
  Shutdown(ctx).Ignore("a destructor has no one to tell; what it holds is let go with it");
  cancel();
  for (auto& t : monitors_) t.join();
}

void Supervisor::SetPlatform(std::string os, std::string channel) {
  std::unique_lock lk(mu_);
  os_ = std::move(os);
  channel_ = std::move(channel);
}

// Stores the detail as a JSON string. A failed write is only logged, so auditing does not change
// the outcome of a start or stop. Callers often hold mu_, which is not recursive, so this method
// must not lock it.
void Supervisor::audit(const Context& ctx, const std::string& id, std::string_view action, const std::string& detail,
                       std::string_view failure) {
  auto st = pluginreg::PluginRepo().InsertAuditRaw(ctx, *db_, action, "plugin", id, nlohmann::json(detail), clock::Now());
  if (!st) logging::L().Warnf("failed to audit {}: {}", failure, st.error());
}

Status Supervisor::StartPlugin(const Context& ctx, const std::string& id, const std::string& entry,
                               std::vector<std::string> args, RestartPolicy policy) {
  // Held exclusively until the method returns, so two starts of one id cannot both pass the check
  // below, and the new watcher cannot read the record before it is complete.
  std::unique_lock lk(mu_);
  if (os_ == "android" || os_ == "ios") return Fail(Errorf("plugin {}: process plugins cannot run on {}", id, os_));
  if (channel_ == "appstore") {
    return Fail(Errorf("plugin {}: code plugins cannot be installed on this build (runtime \"native\")", id));
  }
  if (auto it = processes_.find(id); it != processes_.end() && !it->second->stopped) {
    return Fail(Errorf("plugin {} is already running", id));
  }
  auto p = std::make_shared<Process>();
  p->id = id;
  p->args = std::move(args);
  p->policy = policy;
  // Only the program installed for a trusted plug-in, from its own folder.
  auto refuse = [&](std::string why) -> Status {
    logging::L().Warnf("plugin {}: start refused: {}", id, why);
    audit(ctx, id, "plugin_start_refused", why, "plugin start refusal");
    return Fail(Errorf("plugin {}: start refused: {}", id, why));
  };
  std::string version, digest, trust;
  // A NULL digest is read as "", which leads to the refusal for a missing SHA-256 below rather
  // than to a failed scan.
  auto row = db_->QueryRow(ctx, "SELECT version, COALESCE(installed_sha256, ''), trust_level FROM plugins WHERE id = ?", id)
                 .Scan(version, digest, trust);
  if (!row) return refuse(fmt::format("no installed plug-in ({})", row.error()));
  if (trust != "trusted" && trust != "system") return refuse(fmt::format("trust level {} may not run a process", trust));
  if (digest.empty()) return refuse("no installed SHA-256 to check the program against");
  const fs::path folder = (fs::path(dir_) / id / version).lexically_normal();
  const fs::path program = (folder / entry).lexically_normal();
  // Compares the paths as text. For folder "/p/x/1.0" and entry "../2.0/run" the program becomes
  // "/p/x/2.0/run" and the relative path "../2.0/run", whose first part ".." gets it refused.
  auto rel = program.lexically_relative(folder);
  if (entry.empty() || fs::path(entry).is_absolute() || rel.empty() || *rel.begin() == "..") {
    return refuse(fmt::format("entry point {} is outside the plug-in's folder", Quote(entry)));
  }
  std::error_code ec;
  // The second test follows symbolic links: a link inside the folder that points outside it passes
  // the textual test but not this one. The resolved path is the one that is hashed and run.
  auto real = fs::weakly_canonical(program, ec);
  auto real_folder = fs::weakly_canonical(folder, ec);
  auto real_rel = real.lexically_relative(real_folder);
  if (ec || real_rel.empty() || *real_rel.begin() == "..") {
    return refuse(fmt::format("entry point {} is outside the plug-in's folder", Quote(entry)));
  }
  p->program = real.string();
  p->folder = real_folder.string();
  p->version = version;
  p->entry = entry;
  p->parent = ctx;
  p->digest = ToLowerASCII(digest);
  // The process lives under the caller's context: when that ends, the watcher kills it. Callers
  // therefore pass a context meant to last as long as the process.
  p->ctx = WithCancel(ctx);
  auto pid = spawnChecked(*p);
  if (!pid) {
    p->ctx.second();
    return Fail(Errorw(fmt::format("start plugin process: {}", pid.error()), {pid.error()}));
  }
  p->pid = *pid;
  p->alive = true;
  p->startedAt = clock::Now();
  processes_[id] = p;
  audit(ctx, id, "plugin_started", "", "plugin start");
  {
    std::lock_guard wl(wg_mu_);
    // Entered before the thread exists and under wg_mu_, so the thread finds its entry when it
    // comes to remove it. After a stop and a quick new start, two watchers can carry the same id;
    // erasing by iterator removes one entry, where erasing by value would remove both.
    watching_.insert(id);
    monitors_.emplace_back([this, p] {
      logging::RecoverAndLog("plugins.monitorProcess", [&] { monitor(p); });
      std::lock_guard l(wg_mu_);
      watching_.erase(watching_.find(p->id));
      wg_cv_.notify_all();
    });
  }
  return Ok();
}

// One call follows a record through all its processes, one turn of the loop for each. It ends when
// the record is stopped, the policy allows no restart, the limit is reached or a new spawn fails.
void Supervisor::monitor(std::shared_ptr<Process> p) {
  while (true) {
    int pid;
    Context child;
    {
      std::shared_lock lk(mu_);
      pid = p->pid;
      child = p->ctx.first;
    }
    // Ending the child's context kills the process at once.
    std::mutex m;
    std::condition_variable_any cv;
    bool exited = false;
    // Sleeps until the process has ended or its context has. Only in the second case, with exited
    // still false, does it send the signal. It holds m while doing so, so the watcher cannot go on
    // to reap the pid in between.
    std::thread killer([&] {
      std::unique_lock l(m);
      if (!WaitUntil(child, cv, l, [&] { return exited; })) ::kill(pid, SIGKILL);
    });
    // The ended child stays unreaped until no one can signal its pid any more.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard l(m);
      exited = true;
    }
    cv.notify_all();
    killer.join();

    std::unique_lock lk(mu_);
    int status = 0;
    // Reaping frees the pid for reuse by the system. It happens under mu_ together with clearing
    // alive, so Shutdown, which tests alive under the same lock, cannot signal a stranger's
    // process.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    p->alive = false;
    if (p->stopped) return;
    // Any end that was not asked for counts as a crash, even exit code 0, whose detail is then
    // empty.
    audit(child, p->id, "plugin_crashed", exitText(status), "plugin crash");
    if (!p->policy.Enabled) return;
    // The count starts at 0 with StartPlugin and is not reset by a long run. With MaxRestarts 3,
    // the first three ends lead to a restart and the fourth writes the limit row.
    if (p->restarts >= p->policy.MaxRestarts) {
      audit(child, p->id, "plugin_restart_limit", fmt::format("max_restarts={} reached", p->policy.MaxRestarts),
            "restart limit");
      return;
    }
    // The pause doubles with each restart: from 1 s, counts 0, 1 and 2 give 1, 2 and 4 s, and a
    // count of 5 would give 32 s, cut to a ceiling of 30 s. Capping the shift at 30 keeps one
    // second's worth of nanoseconds within 64 bits.
    auto delay = std::min<std::chrono::nanoseconds>(p->policy.BackoffMax, p->policy.BackoffInitial * (1LL << std::min(p->restarts, 30)));
    // Released for the pause, since stops and queries need mu_ in the meantime.
    lk.unlock();
    {
      auto [pause, cancel] = WithTimeout(child, delay);
      std::mutex pm;
      std::condition_variable_any pcv;
      std::unique_lock pl(pm);
      // The condition is never true, so the wait ends with the delay or as soon as the child's
      // context is cancelled.
      WaitUntil(pause, pcv, pl, [] { return false; });
      cancel();
    }
    lk.lock();
    // The record may have been stopped and taken out of the map during the pause. Spawning now
    // would create a process that no later stop could find.
    if (p->stopped) return;
    ++p->restarts;
    auto old = p->ctx;
    // Derived from the previous context, so the end of the caller's original context still reaches
    // the new process.
    p->ctx = WithCancel(old.first);
    auto started = spawnChecked(*p);
    if (!started) {
      p->ctx.second();
      audit(old.first, p->id, "plugin_restart_failed", fmt::format("restart_failed: {}", started.error()),
            "restart failure");
      return;
    }
    p->pid = *started;
    p->alive = true;
    p->startedAt = clock::Now();
    audit(p->ctx.first, p->id, "plugin_restarted", fmt::format("restart_count={}", p->restarts), "plugin restart");
  }
}

// Sets stopped first, so the watcher writes no crash row, then cancels the context, which leads to
// SIGKILL with no SIGTERM before it. It returns without waiting for the process to end.
Status Supervisor::StopPlugin(const Context& ctx, const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = processes_.find(id);
  if (it == processes_.end()) return Fail(Errorf("plugin {} is not running", id));
  it->second->stopped = true;
  it->second->ctx.second();
  audit(ctx, id, "plugin_stopped", "", "plugin stop");
  processes_.erase(it);
  return Ok();
}

Status Supervisor::RestartPlugin(const Context& ctx, const std::string& id) {
  // Copied out before the stop, because StopPlugin removes the record from the map.
  std::vector<std::string> args;
  RestartPolicy policy;
  std::string entry;
  {
    std::shared_lock lk(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return Fail(Errorf("plugin {} is not running", id));
    args = it->second->args;
    policy = it->second->policy;
    entry = fs::path(it->second->program).lexically_relative(it->second->folder).string();
  }
  if (auto st = StopPlugin(ctx, id); !st) return Fail(Errorw(fmt::format("stop plugin for restart: {}", st.error()), {st.error()}));
  {
    auto [pause, cancel] = WithTimeout(ctx, 1s);
    std::mutex pm;
    std::condition_variable_any pcv;
    std::unique_lock pl(pm);
    WaitUntil(pause, pcv, pl, [] { return false; });
    cancel();
  }
  return StartPlugin(ctx, id, entry, std::move(args), policy);
}

// Answers from the record and not from the operating system: during a back-off pause there is no
// process, yet the answer is true.
bool Supervisor::IsRunning(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = processes_.find(id);
  return it != processes_.end() && !it->second->stopped;
}

Result<ProcessInfo> Supervisor::GetProcessInfo(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = processes_.find(id);
  if (it == processes_.end()) return Fail(Errorf("plugin {} is not running", id));
  const Process& p = *it->second;
  return ProcessInfo{p.id, p.pid, p.startedAt, p.restarts, clock::Now() - p.startedAt};
}

std::vector<std::string> Supervisor::ListRunning() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, p] : processes_) {
    if (!p->stopped) out.push_back(id);
  }
  return out;
}

// A process gets the deadline to finish what it was writing; a watcher in
// its back-off pause is ended at once.
Status Supervisor::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Process>> ending;
  {
    // A pass of starts under way finishes first; none begins after this.
    std::lock_guard starts(start_mu_);
    std::unique_lock lk(mu_);
    parent_.reset();
  }
  {
    std::unique_lock lk(mu_);
    for (auto& [id, p] : processes_) {
      p->stopped = true;
      if (p->alive) {
        ::kill(p->pid, SIGTERM);
      } else {
        p->ctx.second();
      }
      audit(ctx, id, "plugin_shutdown", "", "plugin shutdown");
      // Keeps the records reachable once the map is cleared, for the final cancelling below.
      ending.push_back(p);
    }
    processes_.clear();
  }
  {
    std::unique_lock wl(wg_mu_);
    // Each watcher removes its entry as it finishes, so an empty set means every watched process
    // is done, those ended by an earlier StopPlugin included.
    if (!WaitUntil(ctx, wg_cv_, wl, [&] { return watching_.empty(); })) {
      std::set<std::string> ids(watching_.begin(), watching_.end());
      logging::L().Errorf(
          "plugin monitor tasks were still running when the shutdown deadline expired (plugins: {}); killing them and "
          "shutting down anyway",
          fmt::join(ids, " "));
    }
  }
  // For a process that outlived the deadline this triggers the watcher's SIGKILL; for one already
  // reaped there is nothing left to signal.
  for (auto& p : ending) p->ctx.second();
  return Ok();
}

// Works in two steps: it collects what to do under a shared lock, then acts with the lock
// released. StopPlugin and StartPlugin take mu_ exclusively and change the map, so calling them
// from inside the loop would deadlock.
void Supervisor::Reconcile(const Context& ctx) {
  struct Restart {
    std::string id, entry;
    std::vector<std::string> args;
    RestartPolicy policy;
    Context parent;
  };
  std::vector<std::pair<std::string, std::string>> stops;  // id, why
  std::vector<Restart> restarts;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, p] : processes_) {
      if (p->stopped) continue;
      std::string version, digest, trust, entry, runtime, state;
      int active = 0;
      auto row = db_->QueryRow(ctx,
                               "SELECT version, COALESCE(installed_sha256, ''), trust_level, COALESCE(entrypoint, ''), "
                               "COALESCE(runtime, 'go'), is_active, COALESCE(install_state, '') FROM plugins WHERE id = ?",
                               id)
                     .Scan(version, digest, trust, entry, runtime, active, state);
      // Only a missing row means the plug-in was removed. Any other database error leaves the
      // process running until a later pass can read the row.
      if (!row && !Is(row.error(), db::ErrNoRows)) {
        logging::L().Warnf("plugin {}: check the running process against the registry: {}", id, row.error());
        continue;
      }
      if (!row) {
        stops.emplace_back(id, "uninstalled");
      } else if (!active || state != "installed") {
        stops.emplace_back(id, fmt::format("switched off (state {})", state));
      } else if (trust != "trusted" && trust != "system") {
        stops.emplace_back(id, fmt::format("trust level {}", trust));
      } else if (!IsProcessRuntime(runtime)) {
        stops.emplace_back(id, fmt::format("runtime {}", runtime));
      } else if (version != p->version || ToLowerASCII(digest) != p->digest || entry != p->entry) {
        restarts.push_back({id, entry, p->args, p->policy, p->parent});
      }
    }
  }
  for (const auto& [id, why] : stops) {
    logging::L().Infof("plugin {}: process stopped: {}", id, why);
    StopPlugin(ctx, id).Ignore(
        "the stop is logged above; one that fails leaves the process to the shutdown, which ends it");
  }
  for (auto& r : restarts) {
    logging::L().Infof("plugin {}: the installed program changed; its process is started again", r.id);
    if (auto st = StopPlugin(ctx, r.id); !st) continue;
    // Uses the context of the first start rather than ctx, so the new process does not end with
    // the call that noticed the change.
    if (auto st = StartPlugin(r.parent, r.id, r.entry, std::move(r.args), r.policy); !st) {
      logging::L().Warnf("plugin {}: start the changed program: {}", r.id, st.error());
    }
  }
  startSwitchedOn(ctx);
}

// Joins the values into one text to compare, such as "1.2|<digest>|trusted|run". It is empty when
// the row cannot be read.
std::string Supervisor::installKey(const Context& ctx, const std::string& id) const {
  std::string version, digest, trust, entry;
  auto row = db_->QueryRow(ctx,
                           "SELECT version, COALESCE(installed_sha256, ''), trust_level, COALESCE(entrypoint, '') "
                           "FROM plugins WHERE id = ?",
                           id)
                 .Scan(version, digest, trust, entry);
  if (!row) return {};
  return fmt::format("{}|{}|{}|{}", version, ToLowerASCII(digest), trust, entry);
}

// The plug-ins the auto-start would run that have no process: switched on or
// installed since. They run under the auto-start's context, so they live as
// long as the till, not as long as the request that switched them on. A
// start that failed is not repeated for the same install, so another
// plug-in's change adds no second refusal to the audit log.
void Supervisor::startSwitchedOn(const Context& ctx) {
  Context parent;
  {
    std::shared_lock lk(mu_);
    if (!parent_) return;  // the boot's auto-start runs them
    parent = *parent_;
  }
  if (parent.Done()) return;
  std::lock_guard starts(start_mu_);
  auto rows = pluginreg::PluginRepo().ListAutoStartPlugins(ctx, *db_);
  if (!rows) {
    logging::L().Warnf("plugin processes: list the plug-ins to run: {}", rows.error());
    return;
  }
  std::set<std::string> listed;
  for (const auto& row : *rows) {
    if (!IsProcessRuntime(row.Runtime)) continue;
    listed.insert(row.ID);
    {
      // Held only for the lookup: StartPlugin below locks mu_ exclusively and would block forever
      // if this thread still held it.
      std::shared_lock lk(mu_);
      if (processes_.contains(row.ID)) continue;
    }
    std::string key = installKey(ctx, row.ID);
    if (auto it = failed_starts_.find(row.ID); it != failed_starts_.end() && it->second == key) continue;
    if (auto st = StartPlugin(parent, row.ID, row.Entrypoint, {}, AutoStartPolicy()); !st) {
      logging::L().Warnf("plugin {}: start after it was switched on: {}", row.ID, st.error());
      failed_starts_[row.ID] = std::move(key);
    } else {
      logging::L().Infof("plugin {}: switched on; its process started", row.ID);
      failed_starts_.erase(row.ID);
    }
  }
  // Forgets failures of plug-ins no longer listed, so one that is missing from a pass and listed
  // again later gets a fresh attempt with an unchanged install.
  std::erase_if(failed_starts_, [&](const auto& f) { return !listed.contains(f.first); });
}

// Stores the context before the pass, so a Reconcile arriving meanwhile waits on start_mu_ and
// then starts what this pass did not. One plug-in's failure does not hold up the others; only a
// failed listing is returned as an error.
Status Supervisor::AutoStartPlugins(const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    parent_ = ctx;
  }
  std::lock_guard starts(start_mu_);
  auto rows = pluginreg::PluginRepo().ListAutoStartPlugins(ctx, *db_);
  if (!rows) return Fail(Errorw(fmt::format("failed to query plugins: {}", rows.error()), {rows.error()}));
  int started = 0;
  std::vector<std::string> failed;
  for (const auto& row : *rows) {
    if (row.Runtime != "go" && row.Runtime != "native") continue;
    if (auto st = StartPlugin(ctx, row.ID, row.Entrypoint, {}, AutoStartPolicy()); !st) {
      logging::L().Warnf("failed to auto-start plugin {}: {}", row.ID, st.error());
      failed.push_back(row.ID);
      // Remembered so that the next Reconcile does not try the same install again.
      failed_starts_[row.ID] = installKey(ctx, row.ID);
    } else {
      ++started;
    }
  }
  logging::L().Infof("Auto-started {} plugins ({} failed)", started, failed.size());
  if (!failed.empty()) logging::L().Infof("Failed to start: [{}]", fmt::join(failed, " "));
  return Ok();
}

}  // namespace cv::plugins
