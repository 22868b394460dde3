#pragma once
// Restarting the server process. A restart is scheduled and returns at once;
// 1.5 s later the program either restarts inside its host (when the host
// registered an in-process restarter) or re-executes its own program file.
// Failures are only logged: the operator then restarts the till by hand. Once
// scheduled, a restart cannot be withdrawn. Safe from any thread.

#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::procrestart {

constexpr auto kRestartDelay = std::chrono::milliseconds(1500);

// Whether an in-process restarter is registered (screens offer a restart button only then).
bool Supported();

// Schedules the restart and returns at once.
void Restart();

// What must be done before the program restarts into itself or into a new
// version: the plug-in processes stopped. The program knows its plug-in
// supervisor, above this package, so the boot implements it (internal/app)
// and installs the one of the process here and in selfupdate. Safe from any
// thread.
class RestartPreparation {
 public:
  virtual ~RestartPreparation() = default;
  virtual void BeforeRestart(const Context& ctx) const = 0;
};

// Runs before an in-process restart; null: nothing is prepared.
void UseRestartPreparation(std::shared_ptr<const RestartPreparation> preparation);

// For hosts that can restart the server inside their own process; this program
// registers none. None empties the slot.
void SetInProcessRestarter(std::function<Status()> restarter);

}  // namespace cv::procrestart
