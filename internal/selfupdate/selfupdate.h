#pragma once
// The till server replacing itself with a newer signed release. On Linux and
// other Unix systems the archive road: download, verify, extract, swap the
// program and its "web" folder keeping ".bak" copies, start the new program
// once ("--version"), record the pending-update marker, and restart into it
// through the process's normal stop, with a guard that puts the previous
// program back when the new one does not answer "/healthz" within 60 s. On
// Windows the installer hand-over. One update runs at a time; every call is
// safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/procrestart/procrestart.h"

namespace cv::selfupdate {

extern const Error ErrBusy;         // "an update is already being applied"
extern const Error ErrUnsupported;  // "in-app update isn't available for this install; ..."
// Wrapped by an update the program's folder has no room for: the new program
// (and its pages) are written beside the old one before they replace it. The
// error carries a NoRoomForUpdate.
extern const Error ErrNoRoomForUpdate;  // "not enough free space for the update"

struct NoRoomForUpdate {
  uint64_t Needed = 0;  // bytes the new program and its pages take
  uint64_t Free = 0;    // bytes free in the program's folder when it was asked
};

// Installs the release the last check offered (the newest when none is
// known) without waiting for an idle till. No error: the new version is
// installed and the restart runs in the background.
Status Apply(const Context& ctx);
// version: a release version or empty (the check's offer); idle answers true
// when the till may be interrupted (none: no wait). Safe to call idle from any thread.
Status ApplyVersionWhenIdle(const Context& ctx, std::string_view version, std::function<bool()> idle);

bool Supported();
bool LinuxInstallUnwritable();
inline bool DownloadLinkActionableNow() { return true; }
inline bool InstallBridgeAvailableNow() { return false; }

// An installed update waits for its restart (in this process, or as the
// marker beside the program says): every other install is refused with
// ErrBusy until the new version runs, so the kept ".bak" is always the
// program that ran last. The nightly window and a follow wait meanwhile.
bool InstallPending();

// The install as the update screens show it.
struct UpdateStatus {
  std::string Running;    // "running_version"
  std::string Installed;  // "installed_version"
  bool RestartPending = false;  // "restart_pending"
};
UpdateStatus CurrentStatus();

// At start: finishes or undoes an update a crash cut short (which may
// re-execute the previous program), turns a rolled-back update's record into
// the problem "selfupdate.update_failed", and reconciles the marker. True
// while a restart is still pending.
bool ReconcileAtStartup();
// The boot's preparation run before an installed update restarts the
// program (procrestart::RestartPreparation); null: nothing is prepared.
void UseRestartPreparation(std::shared_ptr<const procrestart::RestartPreparation> preparation);

struct Pruned {
  int folders = 0;
  int64_t bytes = 0;
};
Result<Pruned> PruneStaleAttempts(Time cutoff);

// --- The orderly restart ------------------------------------------------------
// What the process gives the restart: its arguments (for the re-execution and
// the guard) and the stop of its normal shutdown (main, first thing), and the
// address "/healthz" is answered on (the boot, once it is known).
void SetProcessSeat(std::vector<std::string> argv, std::function<void()> stop);
void SetListenAddr(std::string addr);
// After the server stopped: when a restart into a new program was asked for,
// starts the guard, marks every descriptor close-on-exec and replaces the
// process. Returns only when there was nothing to do (false) or the
// replacement failed (true, logged).
bool FinishRestart();
// The exit status the process ends with when the service manager is to start it again; 0 otherwise.
int ServiceManagerRestartStatus();

// The port is bound and the next thing it does is answer: the guard that
// watches this process since an update's restart takes the new version as
// started, so a stop from here on is an orderly stop and puts nothing back.
// Without a guard it does nothing. Called once, just before serving.
void NoteAnswering();

// The command-line word of the guard process and its entry.
inline constexpr std::string_view kGuardArg = "--cv-update-guard";
int RunGuard(int argc, char** argv);

}  // namespace cv::selfupdate
