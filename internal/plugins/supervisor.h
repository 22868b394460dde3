#pragma once
// The processes of plug-ins with runtime "go" or "native": started from the
// plug-in's own installed folder, only when trusted and only when the
// program is the one installed, restarted with a growing pause when they
// end by themselves, stopped on request and at shutdown, every step in the
// audit log.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
}

namespace cv::plugins {

struct RestartPolicy {
  bool Enabled = false;
  int MaxRestarts = 0;
  std::chrono::nanoseconds RestartWindow{};  // kept with the policy; the count spans the record's life
  std::chrono::nanoseconds BackoffInitial{};
  std::chrono::nanoseconds BackoffMax{};
};
// 3 restarts after 1, 2 and 4 s.
RestartPolicy AutoStartPolicy();

// Runtimes whose plug-ins run as processes of their own.
bool IsProcessRuntime(std::string_view runtime);

struct ProcessInfo {
  std::string PluginID;
  int PID = 0;
  Time StartedAt{};
  int RestartCount = 0;
  std::chrono::nanoseconds Uptime{};
};

class Supervisor {
 public:
  // plugins_dir holds "<id>/<version>/" of every installed plug-in.
  Supervisor(std::shared_ptr<db::DB> db, std::string plugins_dir);
  ~Supervisor();  // stops every process and waits for their watchers
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // entry is the plug-in's entry point, relative to its installed folder.
  Status StartPlugin(const Context& ctx, const std::string& id, const std::string& entry,
                     std::vector<std::string> args, RestartPolicy policy);
  Status StopPlugin(const Context& ctx, const std::string& id);
  Status RestartPlugin(const Context& ctx, const std::string& id);
  bool IsRunning(const std::string& id) const;
  Result<ProcessInfo> GetProcessInfo(const std::string& id) const;
  std::vector<std::string> ListRunning() const;
  // Asks every process to end (SIGTERM) and waits for them within ctx; what
  // is still running at the deadline is named at ERROR and killed. Always
  // succeeds.
  Status Shutdown(const Context& ctx);
  // Starts every active, installed process plug-in under ctx (the process
  // context), and keeps ctx for the plug-ins switched on later.
  Status AutoStartPlugins(const Context& ctx);
  // Brings the running processes in step with the registry after a change:
  // a plug-in removed, switched off, revoked or no longer trusted is
  // stopped; one whose version or program changed runs the new program; once
  // the auto-start has run, one switched on or installed starts at once,
  // under the auto-start's context. A start that failed is tried again when
  // its plug-in's install changes or it is switched off and on.
  void Reconcile(const Context& ctx);

  // The platform the refusals read: the build's own unless set.
  void SetPlatform(std::string os, std::string channel);

  struct Process;

 private:
  void monitor(std::shared_ptr<Process> p);
  void startSwitchedOn(const Context& ctx);
  // What a start depends on in the registry: version, digest, trust, entry.
  std::string installKey(const Context& ctx, const std::string& id) const;
  void audit(const Context& ctx, const std::string& id, std::string_view action, const std::string& detail,
             std::string_view failure);

  std::shared_ptr<db::DB> db_;
  std::string dir_;
  std::string os_, channel_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Process>> processes_;
  std::optional<Context> parent_;  // the auto-start's context, under mu_
  std::mutex start_mu_;            // one pass of starts at a time
  std::map<std::string, std::string> failed_starts_;  // id -> installKey of a failed start, under start_mu_
  std::mutex wg_mu_;
  std::condition_variable_any wg_cv_;
  std::multiset<std::string> watching_;  // the plug-ins whose watcher runs
  std::vector<std::thread> monitors_;
};

}  // namespace cv::plugins
