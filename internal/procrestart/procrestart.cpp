/*
 * Schedules a restart on a detached thread, so that Restart only chooses the way, logs it and
 * returns. A registered restarter is run in process after the preparation; without one, the
 * program path is looked up and given to ReExec. The preparation and the restarter are
 * process-wide slots guarded by mu, and are copied out before use, so neither is called with the
 * lock held.
 */
#include "internal/procrestart/procrestart.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/paths/program_path.h"

namespace cv::procrestart {

// Re-execution of the program file, as the platform allows it (reexec.cpp).
Status ReExec(const std::string& program);

namespace {

std::mutex mu;
// The boot's preparation (UseRestartPreparation); mu.
std::shared_ptr<const RestartPreparation>& Preparation() {
  // Never deleted, so the slot stays usable by other threads during static destruction at exit.
  static auto* p = new std::shared_ptr<const RestartPreparation>();
  return *p;
}
std::function<Status()>& Restarter() {
  static auto* restarter = new std::function<Status()>();
  return *restarter;
}

void Schedule(std::string label, std::function<Status()> fn, bool run_hook) {
  std::shared_ptr<const RestartPreparation> hook;
  if (run_hook) {
    std::lock_guard lock(mu);
    // Taken when the restart is scheduled; a preparation installed later does not affect it.
    hook = Preparation();
  }
  std::thread([label = std::move(label), fn = std::move(fn), hook = std::move(hook)] {
    logging::RecoverAndLog("procrestart.scheduleRestart", [&] {
      std::thread before;
      if (hook) {
        // Runs alongside the delay, so the wait is the longer of the two: a hook of 1 s still
        // means 1.5 s, one of 3 s means 3 s. The join below ensures that it has finished before fn
        // starts.
        before = std::thread([&] { logging::RecoverAndLog("procrestart.beforeRestart", [&] { hook->BeforeRestart(Context::Background()); }); });
      }
      std::this_thread::sleep_for(kRestartDelay);
      if (before.joinable()) before.join();
      if (auto st = fn(); !st) {
        logging::L().Errorf("[procrestart] {} failed (restart manually): {}", label, st.error());
      }
    });
  }).detach();
}

}  // namespace

bool Supported() {
  std::lock_guard lock(mu);
  return static_cast<bool>(Restarter());
}

void Restart() {
  std::function<Status()> restarter;
  {
    // The lock ends with this block because Schedule locks mu again, and a std::mutex is not
    // recursive.
    std::lock_guard lock(mu);
    restarter = Restarter();
  }
  auto& log = logging::L();
  if (restarter) {
    log.Infof("[procrestart] restarting in-process in {}", FormatDuration(kRestartDelay));
    Schedule("in-process restart", std::move(restarter), true);
    return;
  }
  auto exe = paths::ProgramPath();
  if (!exe) {
    log.Errorf("[procrestart] locate executable: {} (restart manually)", exe.error());
    return;
  }
  log.Infof("[procrestart] restarting {} in {}", *exe, FormatDuration(kRestartDelay));
  Schedule("re-exec", [program = *exe] { return ReExec(program); }, false);
}

void UseRestartPreparation(std::shared_ptr<const RestartPreparation> preparation) {
  std::lock_guard lock(mu);
  Preparation() = std::move(preparation);
}

void SetInProcessRestarter(std::function<Status()> restarter) {
  std::lock_guard lock(mu);
  Restarter() = std::move(restarter);
}

}  // namespace cv::procrestart
