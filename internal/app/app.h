#pragma once
// The boot sequence of the till server, its stop path, and the process context
// bound to the signals that stop it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
}
namespace cv::logging {
class Logger;
}
namespace cv::tasks {
class Group;
}

namespace cv::app {

// Brings the server up in its fixed order, serves until the process context is
// cancelled (or a service fails), then stops in order with bounded waits.
Status Run(const Context& process_ctx);

// The logger the boot-time checks write through.
class bootLogger {
 public:
  virtual ~bootLogger() = default;
  virtual void Info(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Error(fmt::format(f, std::forward<A>(a)...));
  }
};

// The process logger as a bootLogger (INFO and ERROR).
bootLogger& ProcessBootLogger();

// On a till that follows no main till ("sync.primary_url" blank), gives every
// item without a SKU a generated one and logs how many; on a till that follows
// one, does nothing (the main till owns the catalogue). Failures are logged,
// never returned: the boot goes on.
void backfillItemSKUsOnPrimary(const Context& ctx, db::DB& db, bootLogger& log);

// On a till that follows no main till, replaces a LAN discovery id it
// inherited from another till (unless tills or pairings still depend on it)
// and logs what it did. Failures are logged, never returned.
void repairInheritedDiscoveryIDOnPrimary(const Context& ctx, db::DB& db, bootLogger& log);

// Makes the plug-ins folder's "cache" and then "tmp" folder, with missing
// parents, owner-only like the rest of the data folder. The first failure is
// the answer (and stops the boot); the second folder is then not tried.
Status bootstrapPluginDirectories();

// The cloud enrolment's check for a data folder restored onto a new install
// or copied to other hardware; it records an owed number jump through owe.
// Without one there is nothing to check.
using restoredInstallCheck = std::function<Status(const std::function<Status(std::string_view token)>& owe)>;

// After the settings store opens: the restored-install check, then the
// number jump a restore left owed (jumpNumbersAfterRestore). Failures are
// logged; the boot goes on.
void bootRestoreChecks(const Context& ctx, db::DB& db, std::string_view db_path, Time now, bootLogger& log,
                       const restoredInstallCheck& check = {});
// Moves receipt and Z numbers past a restore once per marker token; the
// marker goes only after the jump succeeded, so a failure is tried again at
// the next start.
void jumpNumbersAfterRestore(const Context& ctx, db::DB& db, std::string_view db_path, Time now, bootLogger& log);

// Stops the plug-in processes.
class pluginShutdowner {
 public:
  virtual ~pluginShutdowner() = default;
  virtual Status Shutdown(const Context& ctx) = 0;
};

// Waits until the group is empty or the limit passes. When the limit passes it
// logs "shutdown: <name> still running <limit> after cancel — closing database
// anyway" at ERROR and returns; the tasks still running are left behind.
void drainBackgroundServices(const tasks::Group& group, logging::Logger& log, std::chrono::nanoseconds limit,
                             std::string_view name);

// The port of a listen address; 8080 when it has none or it is not a number above 0.
int listenPort(std::string_view addr);

// A before-restart hook that stops the plug-in processes within 5 s and logs a
// WARN line when that fails.
std::function<void(const Context&)> stopPluginsBeforeRestart(pluginShutdowner& plugins, logging::Logger& log);

// The process context: cancelled on interrupt, terminate or hang-up. Construct
// it first thing in main, before any thread starts, so that every thread
// inherits the blocked signals and only this one receives them. The signals go
// back to their default handling when it is destroyed.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  struct Impl;
  Context ctx_;
  CancelFunc cancel_;
  Impl* impl_;
};

}  // namespace cv::app
