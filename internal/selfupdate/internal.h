#pragma once
// What the self-update's files share and its tests reach: the replaceable
// platform operations, the restart plan, the marker and the archive steps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updates/release.h"

namespace cv::selfupdate {

using namespace std::chrono_literals;

constexpr auto kRestartDelay = 1500ms;
constexpr auto kHookBound = 15s;
constexpr auto kRestartWatchdog = 60s;
constexpr auto kInstallerWatchdog = 300s;
constexpr auto kSmokeLimit = 10s;
constexpr auto kIdlePoll = 2s;
constexpr auto kHealthWait = 60s;
#if defined(__SANITIZE_ADDRESS__)
// A program built with AddressSanitizer is several times a release's size,
// and the tests update such a program with a copy of itself.
constexpr uint64_t kMaxEntry = uint64_t{2} << 30;
constexpr uint64_t kMaxExtracted = uint64_t{4} << 30;
#else
constexpr uint64_t kMaxEntry = uint64_t{512} << 20;
constexpr uint64_t kMaxExtracted = uint64_t{1} << 30;
#endif

inline constexpr std::string_view kMarkerName = ".corvane-update-pending";
inline constexpr std::string_view kIntentName = ".corvane-update-swap";

// The platform operations, each replaceable whole (tests put fakes in).
struct Ops {
  std::function<Result<std::string>()> executable;
  std::function<Status(const std::string& path, const std::string& version)> smoke;
  // The restart's replacement of the process (orderly: after the stop) and the immediate one.
  std::function<Status(const std::string& path)> exec;
  std::function<Status(const std::string& path)> exec_now;
  std::function<Status()> signal_self;
  std::function<Status(const Context&, const std::string& file, const std::string& signer)> verify_authenticode;
  // script, installer, installation folder, log, marker, expected digest, result file, version, kept version
  std::function<Status(const std::vector<std::string>& helper_args)> start_helper;
  std::function<std::string()> update_dir;
  std::function<std::string()> os;    // "linux", "windows", "darwin", ...
  std::function<std::string()> arch;  // "amd64", "arm64", ...
  // Free bytes in the folder; none: it cannot be read.
  std::function<std::optional<uint64_t>(const std::string& folder)> free_bytes;
};
Ops& ops();
// The build's own operations, and the calls into Windows among them.
Ops defaultOps();
void installPlatformOps(Ops& o);

// One update at a time; the Windows hand-over keeps every apply out while it runs.
std::mutex& updateLock();
std::atomic<bool>& handOverFlag();
// Set once this process installed an update and started its restart; cleared
// only when a rollback put the previous program back in this process.
std::atomic<bool>& restartPendingFlag();

// --- Marker and swap record ----------------------------------------------------
Status writePending(const std::string& folder, std::string_view version, std::chrono::system_clock::time_point at);
struct Pending {
  std::string version;
  std::chrono::system_clock::time_point swapped_at;
};
std::optional<Pending> readPending(const std::string& folder);
std::optional<Pending> livePending(const std::string& folder, const std::string& program);

// What a swap in progress changes, written before it begins and removed once
// the marker (or a rollback) settles it, so that a crash in between is
// finished or undone at the next start.
struct SwapIntent {
  std::string version, previous, web;
};
Status writeIntent(const std::string& folder, const SwapIntent& intent);
std::optional<SwapIntent> readIntent(const std::string& folder);

// --- Installing ---------------------------------------------------------------
Status applyVersion(const Context& ctx, std::string_view version, std::function<bool()> idle);
Result<updates::Release> fetchRelease(const Context& ctx, std::string_view version);
Status verifySHA256(const std::string& path, std::string_view want);
Status extractTarGz(const std::string& archive, const std::string& dest);
struct EntryTarget {
  std::string path;
  bool skip = false;
};
Result<EntryTarget> archiveEntryTarget(const std::string& dest, std::string_view name, bool is_dir);
Status moveFile(const std::string& from, const std::string& to);
Status moveDir(const std::string& from, const std::string& to);
Status smokeRun(const std::string& program, const std::string& version);
Status rollbackSwap(const std::string& program, const std::string& web);
bool dirWritable(const std::string& dir);
Status waitIdle(const Context& ctx, const std::function<bool()>& idle);
// The web folder: "web" in the working folder, or beside the program.
std::string webDirFor(const std::string& program_dir);

// --- The restart ----------------------------------------------------------------
struct RestartPlan {
  std::string exe, version, running, web;
  std::chrono::milliseconds delay = kRestartDelay;
  std::chrono::milliseconds hook_bound = std::chrono::duration_cast<std::chrono::milliseconds>(kHookBound);
  std::chrono::milliseconds watchdog_after = std::chrono::duration_cast<std::chrono::milliseconds>(kRestartWatchdog);
  std::function<void(const Context&)> hook;
  std::function<Status(const std::string&)> exec;
  std::function<Status()> signal_self;
  std::function<Status(const std::string&, const std::string&)> smoke;
  bool systemd = false;
  std::function<bool()> idle;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool idle_seen = false;
    std::atomic<bool> rolled_back{false};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};
RestartPlan newRestartPlan(const std::string& exe, const std::string& version, const std::string& web);
void restartInto(RestartPlan plan);
void restartWatchdog(RestartPlan plan);
// Starts both tasks, each with its copy of the plan.
void startRestart(const RestartPlan& plan);
std::function<void(const Context&)> beforeRestartHook();
// The orderly replacement: records the request and stops the process; with
// no process to stop (tools, tests) the process is replaced at once.
Status reexec(const std::string& program);
// Every descriptor above 2 close-on-exec, then the program with the
// process's own arguments and environment.
Status execNow(const std::string& program);
// "127.0.0.1:8080" for ":8080", "[::1]:p" for "[::]:p", else the address itself.
std::string healthHostPort(std::string_view listen_addr);

// --- Windows ---------------------------------------------------------------------
bool windowsInstallerInstall(const std::string& program);
Status applyWindowsInstaller(const Context& ctx, const std::string& program, std::string_view version,
                             const std::function<bool()>& idle);
Status checkAuthenticodeResult(std::string_view output, std::string_view expected_signer);
extern const std::string_view kUpdaterScript;
// The signer the installer's certificate must name.
inline constexpr std::string_view kInstallerSigner = "Corvane Ltd";

// --- Process helpers -------------------------------------------------------------
struct RunResult {
  std::string out;
  bool timed_out = false;
  std::optional<Error> err;  // failed to start, or exited other than 0
};
RunResult runCapture(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// The record a guard or the Windows helper leaves when it rolled an update back.
std::string lastFailurePath();

// How the program a guard watches tells it that it answers: the guard makes
// the first file before the program starts, and the program renames it to
// the second once its port is bound (NoteAnswering).
std::string guardWatchPath(int pid);     // "<update dir>/guard-<pid>.watching"
std::string guardAnsweredPath(int pid);  // "<update dir>/guard-<pid>.answered"

}  // namespace cv::selfupdate
