#pragma once
// The boot sequence of the till server, its stop path, and the process context
// bound to the signals that stop it.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/customers/phone_e164_backfill.h"

namespace cv::config {
struct Config;
}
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

// Whether the demo marker (the file "demo" of the data folder) is there: a
// regular file, looked at without following a link.
bool demoMarkerPresent(const std::string& path);

// A public demo needs all three of the switch with its token, the marker file
// and the database's demo flag; a database that carries the flag never serves
// as a real shop. The refusal names every missing piece.
Status checkDemoGate(const config::Config& cfg, bool marker_present, bool db_flag);

// Reads the database's demo flag and the marker, then checkDemoGate. Its
// error stops the boot.
Status enforceDemoGate(const Context& ctx, db::DB& db, const config::Config& cfg);

// After a restore the cloud's stock mirror starts a fresh stream, so every
// stock level is sent again. Failures are logged, never returned.
void rotateStockStreamAfterRestore(const Context& ctx, db::DB& db, bootLogger& log);

// After a restore or a join the data's kept basket is a sale of another time
// or till, never to be parked here: it goes. Failures are logged, never
// returned.
void dropKeptBasketAfterRestore(const Context& ctx, db::DB& db, bootLogger& log);

// Fills the normalised international form of the customer phone numbers that
// lack it and answers how many it filled; ErrPhoneBackfillCountryChanged when
// the shop's country changed under it.
using PhoneE164Backfill = std::function<Result<int64_t>(const Context& ctx, db::DB& db)>;
inline const Error& ErrPhoneBackfillCountryChanged = customers::ErrPhoneBackfillCountryChanged;
// The customer store's back-fill, in chunks of 200.
PhoneE164Backfill DefaultPhoneE164Backfill();

// Runs the phone back-fill as one task of wg under the service context. A
// stop, a deadline or a change of the shop's country ends it silently (the
// next boot runs it again); any other failure is logged.
void startCustomerPhoneE164Backfill(const Context& service_ctx, std::shared_ptr<db::DB> db, tasks::Group& wg,
                                    bootLogger& log, PhoneE164Backfill backfill = DefaultPhoneE164Backfill());

// The command "provision-desktop-kiosk-defaults": a till set up as a desktop
// kiosk opens in kiosk window mode and starts with the computer from its first
// start. Writes the two display settings once, audits it and marks it done;
// later runs change nothing. args are the arguments after the command word:
// "--trigger <text>" (what invoked it, "manual" by default) and
// "--autostart-staged" (whether the caller staged the desktop's autostart
// entry), both recorded in the audit row. While a server holds the data
// folder, the database is used only when its schema is this build's.
Status ProvisionDesktopKioskDefaults(const Context& ctx, std::span<const std::string> args);

struct kioskFlags {
  std::string trigger = "manual";
  bool autostart_staged = false;
};
// The command's flags, written with one or two dashes, a value after "=" (or,
// for the text flag, as the next argument). A refusal (an unknown flag, a bad
// value, or the help flag) comes back as the error, with what the command
// prints for it (the message and the usage text, or the usage text alone) in
// *said.
Result<kioskFlags> parseKioskFlags(std::span<const std::string> args, std::string* said);

// Writes the kiosk defaults unless they were provisioned before (false then).
Result<bool> provisionDesktopKioskDefaults(const Context& ctx, db::DB& db, std::string_view trigger,
                                           bool autostart_staged);

// Runs op up to attempts times (at least once), pausing between two tries but
// not after the last: nothing at the first success, else the last error.
Status retryOnError(int attempts, std::chrono::nanoseconds pause, const std::function<Status()>& op);
// db::Open (with its migrations) through retryOnError.
Result<std::unique_ptr<db::DB>> openWithRetry(std::string_view path, int attempts, std::chrono::nanoseconds pause);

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
  // Stops the process as a signal would (the self-update's restart).
  void Stop() const { cancel_(); }

 private:
  struct Impl;
  Context ctx_;
  CancelFunc cancel_;
  Impl* impl_;
};

}  // namespace cv::app
