#pragma once
// The rules behind the automatic updates: the nightly window of a main or
// single till, the busy test, and an additional till following its main
// till's version, with the operations they reach replaceable whole for tests.
// Every function is safe from any thread; the scheduler's ticks run one at a
// time on its own task.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/updates/updates.h"

namespace cv::tasks {
class Group;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
struct SaleServices;
}

namespace cv::pages::updatescreens {

using TimePoint = std::chrono::system_clock::time_point;
// A trimmed setting; "" when it is empty, missing or cannot be read.
using SettingReader = std::function<std::string(std::string_view key)>;
SettingReader settingsReader(const Context& ctx, const Deps& deps);

// What the update routes, the scheduler and the follow logic ask of the
// update check and the self-update.
struct UpdateOps {
  std::function<updates::Status()> current;
  std::function<updates::Status(const Context&)> check_now;
  std::function<bool()> supported;
  std::function<bool()> linux_unwritable;
  std::function<Status(const Context&)> apply;
  std::function<Status(const Context&, std::string_view version, std::function<bool()> idle)> apply_when_idle;
  std::function<std::string()> running;
  std::function<bool()> checks_on;
  // An installed update waits for its restart (selfupdate::InstallPending).
  std::function<bool()> install_pending;
  std::function<int(int lo, int hi)> random;  // a whole number from lo to hi inclusive
  std::function<std::string()> os;
};
UpdateOps& updateOps();
UpdateOps defaultUpdateOps();

// --- Nightly window ---------------------------------------------------------------
// A 24-hour "HH:MM", two digits each.
bool validHHMM(std::string_view t);
// (enabled, "HH:MM"): "update.auto_enabled" "true" on, any other value off,
// empty on for a main or single till; "update.auto_time" or "03:00".
std::pair<bool, std::string> autoUpdateSchedule(const SettingReader& get);
// This till's offset: FNV-1a of its identity text modulo 30, in minutes.
std::chrono::minutes autoUpdateJitterFor(std::string_view key);
std::chrono::minutes defaultAutoUpdateJitter(const Context& ctx, const Deps& deps);
struct Slot {
  bool inside = false;
  std::string date;  // the window's local date, "YYYY-MM-DD", inside only
};
Slot autoUpdateSlot(TimePoint now, std::string_view hhmm, std::chrono::minutes offset);
bool autoUpdateDue(TimePoint now, bool enabled, std::string_view hhmm, std::chrono::minutes offset,
                   std::string_view last_attempt);
struct Window {
  std::string from, to;
  bool ok = false;
};
Window followNightlyWindow(std::string_view hhmm, std::chrono::minutes offset);
bool autoUpdateStuckWith(const SettingReader& get, TimePoint now);
bool cachedInstallUnwritable(TimePoint now);
// sale: its table sessions count for the busy test.
void autoUpdateTick(const Context& ctx, const Deps& deps, const SaleServices& sale, TimePoint now);
// The scheduler task (every 30 s and at each wake), in wg until ctx ends.
void StartAutoUpdateScheduler(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                              const SaleServices& sale, tasks::Group& wg);

// --- Following the main till --------------------------------------------------------
struct followInputs {
  bool Replica = false;
  std::string OwnVersion, MainTillVersion, AutoEnabled;
  bool ChecksOn = false, CanSelfUpdate = false, Busy = false;
  std::string LastAttempt, Attempted, FollowError;
  bool UpdateNow = false;
  std::string Policy = "next_idle";
  bool InSlot = false;
  std::string Slot, LastSlot;
  bool WaitOver = false;
};
std::string normVersion(std::string_view v);
followInputs followInputsAt(const Context& ctx, const Deps& deps, const SaleServices& sale, TimePoint now);
followInputs followInputsOf(const Context& ctx, const Deps& deps, const SaleServices& sale);
std::string followTargetOf(std::string_view linked_version, std::string_view stored);
std::string followTarget(const Context& ctx, const Deps& deps);
bool followBehind(const followInputs& in);
std::pair<bool, bool> followSettled(const followInputs& in);  // (failed, done)
std::pair<bool, std::string> followDecision(const followInputs& in);
void followTick(const Context& ctx, const Deps& deps, const SaleServices& sale, TimePoint now);
void onFleetUpdate(const PluginServices& plugins, std::string_view target, bool now,
                   std::string_view main_version);
std::string followReportState(const followInputs& in);
std::string followLine(const followInputs& in);
bool followCanInstall(const followInputs& in);
// The process's follow records back to a fresh start (tests).
void resetFollowForTest();

}  // namespace cv::pages::updatescreens
