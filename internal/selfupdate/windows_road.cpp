// The Windows road: a verified, Authenticode-signed installer handed to a
// helper script that stops the till, installs, checks what it ran and starts
// the till again on every way out. The steps are the same code on every
// system; the calls into Windows itself sit behind the replaceable operations
// (windows_api.cpp), so the road is tested everywhere.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/selfupdate/internal.h"
#include "internal/updates/updates.h"

namespace cv::selfupdate {

namespace fs = std::filesystem;

// An uninstall.exe beside the program marks an installation made by the installer. The link itself
// is examined, not its target, so a symlink of that name does not count, and a missing file gives
// false instead of throwing. The folder must be writable as well.
bool windowsInstallerInstall(const std::string& program) {
  std::error_code ec;
  std::string dir = paths::Dir(program);
  return fs::is_regular_file(fs::symlink_status(fs::path(dir) / "uninstall.exe", ec)) && dirWritable(dir);
}

// Accepts the query's output only when the status is exactly "Valid" and the signer's name equals
// the expected one, ignoring ASCII case. The subject serves the error message alone.
Status checkAuthenticodeResult(std::string_view output, std::string_view expected) {
  std::string_view out = TrimSpace(output);
  // Only the last line is parsed, so anything PowerShell printed before the JSON is passed over.
  // For "notice\r\n{...}\r\n" the outer trim drops the final line break, and the text after the
  // remaining one is the object.
  std::string_view last = TrimSpace(out.substr(out.rfind('\n') == std::string_view::npos ? 0 : out.rfind('\n') + 1));
  // With exceptions turned off, broken or empty text gives a discarded value, which is not an
  // object and so fails the next test.
  auto j = nlohmann::json::parse(last, nullptr, false);
  if (!j.is_object()) return Fail(Errorf("unreadable Authenticode result: {}", "not a JSON object"));
  // A key that is missing or not a string reads as empty, so a result without a status can never
  // pass as "Valid".
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  std::string status = text("status"), signer = text("signer"), subject = text("subject");
  if (status != "Valid") return Fail(Errorf("signature status {}", status));
  if (!EqualFoldASCII(TrimSpace(signer), expected)) {
    return Fail(Errorf("not signed by {} (signer {}, subject {})", expected, Quote(signer), Quote(subject)));
  }
  return Ok();
}

namespace {

// Clears what earlier attempts left behind and keeps everything else in the folder, such as
// updater.log. It has to run before the new attempt folder is created, whose name has the same
// prefix. A folder that cannot be listed is passed over silently.
void removeAttempts(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("attempt-")) fs::remove_all(e.path(), ec);
  }
}

// After the waits: the installer must still be the verified file when the
// helper starts; otherwise the hand-over is given up and the till runs on.
void handOverToInstaller(const std::string& digest, const std::vector<std::string>& helper_args,
                         const std::string& installer, const std::string& program_dir, RestartPlan plan,
                         const std::string& log_path) {
  auto& log = logging::L();
  Context never;
  std::this_thread::sleep_for(plan.delay);
  waitIdle(never, plan.idle).Ignore("a context that is never cancelled waits until the till is idle; it cannot fail");
  // Shared ownership, because the detached hook thread may still be running, and will set the flag
  // later, after this function has given up on it or returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The hook runs on a thread of its own so that one that hangs cannot hold up the update for
  // good.
  std::thread([hook = plan.hook, done] {
    logging::RecoverAndLog("selfupdate.installerHook", [&] {
      if (hook) hook(Context::Background());
    });
    done->store(true);
  }).detach();
  // Looks every 20 ms whether the hook has finished. When hook_bound runs out the hook is not
  // stopped; the hand-over just goes on without it.
  for (auto until = std::chrono::steady_clock::now() + plan.hook_bound; !done->load();) {
    if (std::chrono::steady_clock::now() >= until) {
      log.Warnf("[selfupdate] stopping plugins before the update took over {} — continuing anyway",
                FormatDuration(plan.hook_bound));
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A sale may have been opened while the hook ran, so the first wait's answer no longer counts.
  waitIdle(never, plan.idle).Ignore("a context that is never cancelled waits until the till is idle; it cannot fail");
  // The helper is started only if the digest still matches. A changed file and a failed start both
  // end in the block below, which clears up the same way.
  Status st = verifySHA256(installer, digest);
  if (st) st = ops().start_helper(helper_args);
  if (!st) {
    // Without the marker the next start does not take this update for a pending one. The
    // installer's parent is the attempt folder, so the script goes with it.
    std::error_code ec;
    fs::remove(fs::path(program_dir) / kMarkerName, ec);
    fs::remove_all(paths::Dir(installer), ec);
    log.WarnProblemf("selfupdate.update_failed",
                     "[selfupdate] update to v{} could not start the installer ({}); kept version v{} — hardware "
                     "plugins stay stopped until the till restarts",
                     plan.version, st.error(), plan.running);
    // Last: whoever sees the hand-over over sees its failure recorded too.
    handOverFlag().store(false);
    return;
  }
  log.Infof("[selfupdate] installer helper started for v{} (log: {})", plan.version, log_path);
  // The helper normally stops this process during the sleep. Getting past it means that the
  // program was not replaced in that time, which is reported; the hand-over flag stays set because
  // the helper may still be at work.
  std::this_thread::sleep_for(plan.watchdog_after);
  log.WarnProblemf("selfupdate.restart_pending",
                   "[selfupdate] the v{} installer was started but v{} is still running — see {}; restart the till or "
                   "install the update by hand",
                   plan.version, plan.running, log_path);
}

}  // namespace

// Does the checks in the caller's time and the hand-over in the background. Success therefore
// means that a verified installer is waiting to be started, not that it has been installed.
// Failures up to that point are returned and leave no attempt folder; later ones are only logged
// and recorded by handOverToInstaller.
Status applyWindowsInstaller(const Context& ctx, const std::string& program, std::string_view version,
                             const std::function<bool()>& idle) {
  auto rel = fetchRelease(ctx, version);
  if (!rel) return Fail(rel.error());
  // The asset's name carries the version without its prefix: the tag v0.37.0 gives
  // corvane-pos-setup-0.37.0.exe.
  std::string tag = rel->TagName.starts_with('v') ? rel->TagName.substr(1) : rel->TagName;
  std::string name = fmt::format("corvane-pos-setup-{}.exe", tag);
  std::string url = rel->AssetURL(name);
  if (url.empty()) return Fail(Errorf("no Windows installer in release v{} ({})", tag, name));
  if (auto st = rel->RequireTrusted(url); !st) return st;
  // The checksums are fetched and verified before any folder is touched, so a release that fails
  // here leaves the disk as it was.
  auto sums = updates::VerifiedChecksums(ctx, *rel);
  if (!sums) return Fail(sums.error());
  std::string work = ops().update_dir();
  if (auto st = paths::MkdirAll(work, 0700); !st) return Fail(Errorw(fmt::format("create update folder: {}", st.error()), {st.error()}));
  removeAttempts(work);
  std::string attempt = (fs::path(work) / "attempt-XXXXXX").string();
  // mkdtemp replaces the six X in place, so from here on the string holds the real folder's name.
  if (!::mkdtemp(attempt.data())) return Fail(Errorf("create update folder: {}", std::strerror(errno)));
  // Every error return after the folder exists goes through this, so that a failed attempt does
  // not leave a large download behind.
  auto fail = [&](Error e) {
    std::error_code ec;
    fs::remove_all(attempt, ec);
    return Fail(std::move(e));
  };
  std::string installer = (fs::path(attempt) / name).string();
  if (auto st = updates::DownloadFile(ctx, url, installer, updates::kMaxDownload, 300s); !st) {
    return fail(Errorw(fmt::format("download: {}", st.error()), {st.error()}));
  }
  auto want = sums->Lookup(name);
  if (!want) return fail(want.error());
  // The digest ties the file to this release's checksum list, and the signature then ties it to
  // the expected signer. Both must hold, and the cheaper check comes first.
  if (auto st = verifySHA256(installer, *want); !st) return fail(st.error());
  if (auto st = ops().verify_authenticode(ctx, installer, std::string(kInstallerSigner)); !st) {
    return fail(Errorw(fmt::format("installer signature check failed: {}", st.error()), {st.error()}));
  }
  // This wait ends with the caller's context, so a cancelled update still returns an error and
  // removes its folder. The waits after the hand-over cannot be cancelled.
  if (auto st = waitIdle(ctx, idle); !st) return fail(Errorw(fmt::format("waiting for no open sale: {}", st.error()), {st.error()}));
  std::string script = (fs::path(attempt) / "cv-updater.ps1").string();
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << kUpdaterScript;
    if (!out) return fail(Errorf("write update helper: cannot write {}", script));
  }
  ::chmod(script.c_str(), 0600);
  std::string program_dir = paths::Dir(program);
  // The marker is written before the background thread exists, because that thread removes it when
  // the helper cannot be started. Failing to write it does not stop the update.
  if (auto st = writePending(program_dir, tag, std::chrono::system_clock::now()); !st) {
    logging::L().Warnf("[selfupdate] could not record the pending restart: {}", st.error());
  }
  logging::L().Infof("[selfupdate] Windows installer v{} verified — the till restarts to install it", tag);
  RestartPlan plan = newRestartPlan(program, tag, "");
  plan.idle = idle;
  plan.watchdog_after = std::chrono::duration_cast<std::chrono::milliseconds>(kInstallerWatchdog);
  // The log lies beside the attempt folders, not inside one, so it survives their removal and can
  // still be read after a failure.
  std::string log_path = (fs::path(work) / "updater.log").string();
  // The order is a contract with startHelper, which reads the list by position: script first, the
  // running version last.
  std::vector<std::string> args{script,
                                installer,
                                program_dir,
                                log_path,
                                (fs::path(program_dir) / kMarkerName).string(),
                                *want,
                                lastFailurePath(),
                                tag,
                                plan.running};
  // Set before the thread starts. The other way round, a thread that failed quickly could clear
  // the flag first, and this line would then leave it set for a hand-over that is already over.
  handOverFlag().store(true);
  // Everything is captured by copy, since this function has usually returned long before the
  // thread uses it.
  std::thread([digest = *want, args, installer, program_dir, plan, log_path] {
    logging::RecoverAndLog("selfupdate.handOverToInstaller",
                           [&] { handOverToInstaller(digest, args, installer, program_dir, plan, log_path); });
  }).detach();
  return Ok();
}

// The helper: every line it logs goes to its log file; it checks the
// installer's digest itself right before running it, starts the till again
// on every way out, and leaves a result the next start reports.
const std::string_view kUpdaterScript = R"PS(param(
  [Parameter(Mandatory=$true)][string]$Setup,
  [Parameter(Mandatory=$true)][string]$InstallDir,
  [Parameter(Mandatory=$true)][string]$Log,
  [Parameter(Mandatory=$true)][string]$Marker,
  [Parameter(Mandatory=$true)][string]$Sha256,
  [Parameter(Mandatory=$true)][string]$Result,
  [Parameter(Mandatory=$true)][string]$Version,
  [Parameter(Mandatory=$true)][string]$Kept
)
function Write-Log([string]$m) {
  try { Add-Content -LiteralPath $Log -Value ((Get-Date).ToString('o') + ' ' + $m) } catch {}
}
function Write-Result([string]$reason) {
  try {
    $o = @{ version = $Version; kept = $Kept; reason = $reason } | ConvertTo-Json -Compress
    Set-Content -LiteralPath $Result -Value $o -Encoding UTF8
  } catch {}
}
$dir = $InstallDir.TrimEnd('\')
function Get-TillProcs {
  Get-CimInstance Win32_Process | Where-Object {
    ($_.Name -eq 'corvane-desktop.exe' -or $_.Name -eq 'corvane-pos.exe') -and $_.ExecutablePath -and
    $_.ExecutablePath.Length -gt ($dir.Length + 1) -and
    $_.ExecutablePath.StartsWith($dir + '\', [StringComparison]::OrdinalIgnoreCase)
  }
}
$hadDesktop = $false
function Start-Till {
  try {
    $desk = Join-Path $dir 'corvane-desktop.exe'
    if ($hadDesktop -and (Test-Path -LiteralPath $desk)) {
      Start-Process -FilePath $desk -WorkingDirectory $dir | Out-Null
      Write-Log 'relaunched the desktop shell'
    } else {
      Start-Process -FilePath (Join-Path $dir 'corvane-pos.exe') -WorkingDirectory $dir -WindowStyle Hidden | Out-Null
      Write-Log 'relaunched the till server'
    }
  } catch { Write-Log ('relaunch failed: ' + $_) }
}
function Stop-Update([string]$reason) {
  Write-Log ($reason + ' - nothing installed')
  Write-Result $reason
  Remove-Item -LiteralPath $Marker -ErrorAction SilentlyContinue
  Remove-Item -LiteralPath $Setup -ErrorAction SilentlyContinue
  Start-Till
  exit 1
}
Write-Log ('updater start: setup=' + $Setup + ' dir=' + $dir)
try { $procs = @(Get-TillProcs) } catch { Stop-Update ('process lookup failed: ' + $_) }
foreach ($p in $procs) {
  if ($p.Name -eq 'corvane-desktop.exe') { $hadDesktop = $true }
  Write-Log ('stopping ' + $p.Name + ' (pid ' + $p.ProcessId + ')')
  Stop-Process -Id $p.ProcessId -Force -ErrorAction SilentlyContinue
  Wait-Process -Id $p.ProcessId -Timeout 15 -ErrorAction SilentlyContinue
}
try { $left = @(Get-TillProcs) } catch { Stop-Update ('process lookup failed: ' + $_) }
if ($left.Count -gt 0) {
  Stop-Update ('still running: ' + (($left | ForEach-Object { $_.Name + ' (pid ' + $_.ProcessId + ')' }) -join ', '))
}
Start-Sleep -Seconds 1
$got = ''
try { $got = (Get-FileHash -LiteralPath $Setup -Algorithm SHA256).Hash.ToLowerInvariant() } catch {}
if ($got -ne $Sha256) { Stop-Update ('installer changed on disk (sha256 ' + $got + ')') }
$code = -1
try {
  $proc = Start-Process -FilePath $Setup -ArgumentList ('/S /D=' + $dir) -Wait -PassThru
  $code = $proc.ExitCode
} catch { Write-Log ('installer did not start: ' + $_) }
Write-Log ('installer ExitCode ' + $code)
if ($code -ne 0) {
  Remove-Item -LiteralPath $Marker -ErrorAction SilentlyContinue
  Write-Result ('installer exit code ' + $code)
}
Start-Till
Remove-Item -LiteralPath $Setup -ErrorAction SilentlyContinue
)PS";

}  // namespace cv::selfupdate
