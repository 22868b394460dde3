// Installing a release: the checks, the archive road and the choice of road.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/diskspace/diskspace.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/paths/paths.h"
#include "internal/paths/program_path.h"
#include "internal/selfupdate/internal.h"
#include "internal/updates/updates.h"

namespace cv::selfupdate {

namespace fs = std::filesystem;

namespace {

std::string cwd() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string appBundlePath(std::string_view path) {
  size_t at = path.find(".app/Contents/MacOS/");
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at + 4));
}

// The prefix is put in front as it is, so braces in it are not placeholders. The old error goes
// along as the cause, which lets Is and As still find what lies under the longer text.
Error wrapf(std::string_view fmt_prefix, const Error& e) { return Errorw(fmt::format("{}{}", fmt_prefix, e), {e}); }

// The test builds may stop the process between the swap and the marker, the
// way a power cut would.
void crashPointForTest([[maybe_unused]] std::string_view point) {
#if CV_UPDATE_TEST_KEYS
  const char* want = std::getenv("CV_UPDATE_TEST_CRASH");
  // _exit runs no destructors and no exit handlers, so the intent record and the work folder stay
  // on disk as they would after a power cut.
  if (want && point == want) ::_exit(99);
#else
#endif
}

// Bytes of a file, or of every file below a folder.
uint64_t bytesOf(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) return fs::file_size(path, ec);
  uint64_t sum = 0;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) sum += it->file_size(ec);
  }
  return sum;
}

// The new program is written beside the old one (and the new pages beside
// the old pages) before either is replaced, so each folder must hold the new
// files whole next to what is there: refused before anything changes, with
// what is needed and what is free. A folder whose free space cannot be read
// is tried all the same; a write the disk then refuses says so too.
Status roomBesideTheProgram(const std::string& dir, const std::string& new_exe, const std::string& new_web,
                            const std::string& web_dir) {
  struct stat a{}, b{};
  const uint64_t exe_bytes = bytesOf(new_exe), web_bytes = new_web.empty() ? 0 : bytesOf(new_web);
  // When both folders share a device, the two sizes draw on the same free space and must be added:
  // 30 MB of program and 20 MB of pages need 50 MB. Without new pages only dir matters. If either
  // stat fails, the folders are checked one by one.
  const bool one_volume = new_web.empty() || (::stat(dir.c_str(), &a) == 0 && ::stat(web_dir.c_str(), &b) == 0 &&
                                              a.st_dev == b.st_dev);
  auto check = [](const std::string& folder, uint64_t needed) -> Status {
    auto free = ops().free_bytes ? ops().free_bytes(folder) : std::nullopt;
    if (!free || *free >= needed) return Ok();
    return Fail(Errorw(fmt::format("install new binary: {} needs {} bytes free for the update, {} are free", folder,
                                   needed, *free),
                       {ErrNoRoomForUpdate})
                    .WithDetail(NoRoomForUpdate{.Needed = needed, .Free = *free}));
  };
  if (one_volume) return check(dir, exe_bytes + web_bytes);
  if (auto st = check(dir, exe_bytes); !st) return st;
  return check(web_dir, web_bytes);
}

// The archive road from a verified download to the restart.
Status installArchive(const Context& ctx, const std::string& exe, const updates::Release& rel,
                      const std::function<bool()>& idle) {
  // Everything up to the idle wait works in a temporary folder, so a refusal there has nothing to
  // undo. After it the order is fixed: intent record, program, pages, smoke run, pending marker,
  // restart.
  std::string dir = paths::Dir(exe);
  std::string work_dir = cwd();
  std::string tag = rel.TagName.starts_with('v') ? rel.TagName.substr(1) : rel.TagName;
  std::string name = fmt::format("corvane-pos_{}_{}_{}.tar.gz", tag, ops().os(), ops().arch());
  std::string url = rel.AssetURL(name);
  if (url.empty()) return Fail(Errorf("no release archive for {}/{} ({})", ops().os(), ops().arch(), name));
  if (auto st = rel.RequireTrusted(url); !st) return st;
  auto sums = updates::VerifiedChecksums(ctx, rel);
  if (!sums) return Fail(sums.error());
  std::string tmpl = (fs::temp_directory_path() / "cv-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return Fail(OSError("mkdtemp", tmpl, errno));
  std::string work = tmpl;
  // Built as soon as the folder exists, so each return below, the successful one included, removes
  // the download and the unpacked files.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{work};
  std::string archive = work + "/" + name;
  if (auto st = updates::DownloadFile(ctx, url, archive, updates::kMaxDownload, 300s); !st) {
    return Fail(wrapf("download: ", st.error()));
  }
  auto want = sums->Lookup(name);
  if (!want) return Fail(want.error());
  if (auto st = verifySHA256(archive, *want); !st) return st;
  std::string stage = work + "/stage";
  if (auto st = extractTarGz(archive, stage); !st) return Fail(wrapf("extract: ", st.error()));
  std::string base(BaseName(exe));
  std::string new_exe = stage + "/" + base, new_web = stage + "/web";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(new_exe, ec))) return Fail(Errorf("update archive missing {}", base));
  // Waiting comes after the slow download and the checks, but before the first change, so an open
  // sale holds up just the swap.
  if (auto st = waitIdle(ctx, idle); !st) return Fail(wrapf("waiting for no open sale: ", st.error()));

  // The pages belong to the working directory, which need not be the program's folder. With the
  // program in "/opt/till" and the working directory "/srv/till", "/srv/till/web" is replaced.
  std::string web = (work_dir.empty() ? fs::path(dir) : fs::path(work_dir)).append("web").string();
  bool web_swap = fs::is_directory(fs::symlink_status(new_web, ec));
  if (auto st = roomBesideTheProgram(dir, new_exe, web_swap ? new_web : std::string(), paths::Dir(web)); !st) {
    return st;
  }

  // From here on the installation changes; the record lets a start after a
  // crash finish or undo what was begun.
  std::string running = updates::Running();
  if (auto st = writeIntent(dir, {.version = tag, .previous = running, .web = web_swap ? web : ""}); !st) {
    return Fail(wrapf("back up current binary: ", st.error()));
  }
  // Every way out below has to drop the intent record once the swap is finished or given up; a
  // record left behind would make the next start act on it.
  auto forget = [&] { ::unlink((dir + "/" + std::string(kIntentName)).c_str()); };
  // The new program is made whole beside the old one first, so that the
  // program's own name always holds a complete program.
  std::string staged = dir + "/cv-new-" + base;
  if (auto st = moveFile(new_exe, staged); !st || ::chmod(staged.c_str(), 0755) != 0) {
    ::unlink(staged.c_str());
    forget();
    return Fail(wrapf("install new binary: ", st ? OSError("chmod", staged, errno) : st.error()));
  }
  std::string bak = exe + ".bak";
  ::unlink(bak.c_str());
  // A hard link gives the old program a second name without copying it, and leaves the first name
  // in place until the rename below takes it over.
  if (::link(exe.c_str(), bak.c_str()) != 0) {
    if (auto st = moveFile(exe, bak); !st || !fs::exists(bak, ec)) {
      ::unlink(staged.c_str());
      forget();
      return Fail(wrapf("back up current binary: ", st ? OSError("link", bak, errno) : st.error()));
    }
  }
  // Both names are in one folder, so this rename is a single step: whoever opens the program finds
  // the old file or the new one, whole.
  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    // errno is read before the unlink, which may overwrite it.
    auto err = OSError("rename", exe, errno);
    ::unlink(staged.c_str());
    forget();
    return Fail(wrapf("install new binary: ", err));
  }
  if (web_swap) {
    std::string staged_web = paths::Dir(web) + "/cv-new-web";
    fs::remove_all(staged_web, ec);
    // Pages kept by an earlier update would block the rename below, because a folder cannot be
    // renamed onto one that is not empty.
    fs::remove_all(web + ".bak", ec);
    Status st = moveDir(new_web, staged_web);
    if (st && fs::exists(web, ec) && ::rename(web.c_str(), (web + ".bak").c_str()) != 0) st = Fail(OSError("rename", web, errno));
    if (st && ::rename(staged_web.c_str(), web.c_str()) != 0) st = Fail(OSError("rename", staged_web, errno));
    if (!st) {
      fs::remove_all(staged_web, ec);
      // A ".bak" folder here was made by this call, as any earlier one was removed above, so the
      // old pages have to be moved back. Without it the web folder was not touched and stays.
      if (fs::exists(web + ".bak", ec)) {
        fs::remove_all(web, ec);
        fs::rename(web + ".bak", web, ec);
      }
      // Renaming the kept program over the new one takes the program back along with the pages, so
      // that the new program does not run with the old pages.
      if (::rename(bak.c_str(), exe.c_str()) != 0) {
        logging::L().Warnf("[selfupdate] put back the previous program from {}: {}", bak,
                           OSError("rename", exe, errno));
      }
      forget();
      return Fail(wrapf("install new web assets: ", st.error()));
    }
  }
  crashPointForTest("after-swap");
  auto& log = logging::L();
  // The new program is tried under its final name, beside its new pages, while this process still
  // runs the old build and can take the swap back.
  if (auto smoke = ops().smoke(exe, tag); !smoke) {
    if (auto back = rollbackSwap(exe, web_swap ? web : ""); !back) {
      log.Errorf("[selfupdate] restoring the previous version failed: {}", back.error());
    }
    forget();
    log.WarnProblemf("selfupdate.update_failed", "[selfupdate] update to v{} could not start ({}); kept version v{}", tag,
                     smoke.error(), running);
    return Fail(Errorw(fmt::format("update v{} could not start on this till; kept version v{}: {}", tag, running, smoke.error()),
                       {smoke.error()}));
  }
  // The marker is written before the intent record goes, so a crash between the two still finds a
  // note on disk. A marker that cannot be written is just logged, because the new version is
  // already in place and has passed its smoke run.
  if (auto st = writePending(dir, tag, std::chrono::system_clock::now()); !st) {
    log.Warnf("[selfupdate] could not record the pending restart: {}", st.error());
  }
  forget();
  log.Infof("[selfupdate] updated to v{} — restarting", tag);
  RestartPlan plan = newRestartPlan(exe, tag, web_swap ? web : "");
  plan.idle = idle;
  // The flag goes up before the restart is begun and while applyVersion still holds the lock, so
  // the next caller to get the lock already sees this install.
  restartPendingFlag().store(true);
  startRestart(plan);
  return Ok();
}

}  // namespace

Status signalSelf();

Ops defaultOps() {
  return Ops{
      .executable = paths::ProgramPath,
      .smoke = smokeRun,
      .exec = reexec,
      .exec_now = execNow,
      .signal_self = signalSelf,
      .verify_authenticode = nullptr,
      .start_helper = nullptr,
      .update_dir = [] { return paths::Data({"updates"}); },
      .os = [] { return std::string(logging::BuildOS()); },
      .arch = [] { return std::string(logging::BuildArch()); },
      .free_bytes = [](const std::string& folder) -> std::optional<uint64_t> {
        auto usage = diskspace::Probe(folder);
        if (!usage) return std::nullopt;
        return usage->Free;
      },
  };
}

std::mutex& updateLock() {
  static auto* mu = new std::mutex();
  return *mu;
}
// Up during the hand-over to the Windows installer, which outlasts the call that began it, so
// updateLock alone would let a second install in.
std::atomic<bool>& handOverFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& restartPendingFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Two sources are needed: the flag works even where the marker could not be written, while the
// marker, read through CurrentStatus, also speaks for a later process whose flag starts at false.
bool InstallPending() { return restartPendingFlag().load() || CurrentStatus().RestartPending; }

Result<updates::Release> fetchRelease(const Context& ctx, std::string_view version) {
  const auto& src = updates::EffectiveSource().source;
  if (!src) return Fail(wrapf("self-update: ", src.error()));
  std::string url = version.empty() ? src->LatestURL() : src->TagURL(version);
  auto body = updates::FetchSmall(ctx, url, 4 << 20, 15s, "application/vnd.github+json");
  std::string running = updates::Running();
  if (!body) {
    if (const auto* code = As<updates::HTTPStatus>(body.error())) {
      // The offered version was withdrawn: nothing else is installed in its place.
      if (!version.empty() && code->code == 404) {
        return Fail(Errorf("releases API: v{} is no longer offered; already on the latest version", version));
      }
      return Fail(Errorf("releases API: HTTP {}", code->code));
    }
    return Fail(body.error());
  }
  auto rel = updates::ParseRelease(*body);
  if (!rel) return Fail(rel.error());
  rel->src = *src;
  if (!version.empty()) {
    if (rel->TagName != "v" + std::string(version)) {
      return Fail(Errorf("releases API answered tag {} for v{}; already on the latest version", Quote(rel->TagName), version));
    }
    if (version == running) return Fail(Error("already on the latest version"));
    return rel;
  }
  // Here no version was named, so applyVersion had nothing to compare and the newer test falls to
  // this place. "v0.36.4" becomes "0.36.4" first, the form Running uses.
  std::string tag = rel->TagName.starts_with('v') ? rel->TagName.substr(1) : rel->TagName;
  if (tag == running) return Fail(Error("already on the latest version"));
  if (!updates::Newer(tag, running)) return Fail(Errorf("v{} is not newer than this build (v{})", tag, running));
  return rel;
}

Status applyVersion(const Context& ctx, std::string_view version_in, std::function<bool()> idle) {
  std::string version(TrimSpace(version_in));
  std::string running = updates::Running();
  if (!version.empty()) {
    std::string_view v = version;
    if (!updates::IsReleaseVersion(v)) return Fail(Errorf("not a release version: {}", Quote(version)));
    if (v.starts_with('v')) version.erase(0, 1);
    if (!updates::Newer(version, running)) return Fail(Errorf("v{} is not newer than this build (v{})", version, running));
  }
  if (handOverFlag().load()) return Fail(ErrBusy);
  // A second caller is turned away at once and not queued. The lock is kept until this function
  // returns, through download, idle wait and swap.
  std::unique_lock lock(updateLock(), std::try_to_lock);
  if (!lock.owns_lock()) return Fail(ErrBusy);
  // A second install before the first one's restart would make the first
  // one's program, which never ran, the kept one: a failing start would
  // then have nothing to go back to. Asked under the lock, so an install
  // that finishes meanwhile is seen.
  if (InstallPending()) return Fail(ErrBusy);
  if (!Supported()) return Fail(ErrUnsupported);
  auto exe = ops().executable();
  if (!exe) return Fail(wrapf("locate executable: ", exe.error()));
  if (ops().os() == "windows") return applyWindowsInstaller(ctx, *exe, version, idle);
  if (ops().os() == "darwin" && !appBundlePath(*exe).empty()) return Fail(ErrUnsupported);
  auto rel = fetchRelease(ctx, version);
  if (!rel) return Fail(rel.error());
  return installArchive(ctx, *exe, *rel, idle);
}

// The check's offer when one is known: the install asks the same source for
// exactly that version.
Status Apply(const Context& ctx) {
  updates::Status st = updates::Current();
  return applyVersion(ctx, st.Available ? st.Latest : "", nullptr);
}

Status ApplyVersionWhenIdle(const Context& ctx, std::string_view version, std::function<bool()> idle) {
  updates::Status st = updates::Current();
  if (TrimSpace(version).empty() && st.Available) return applyVersion(ctx, st.Latest, std::move(idle));
  return applyVersion(ctx, version, std::move(idle));
}

bool Supported() {
  auto exe = ops().executable();
  if (!exe) return false;
  std::string os = ops().os();
  if (os == "ios" || os == "android") return false;
  if (os == "windows") return windowsInstallerInstall(*exe);
  if (os == "darwin" && !appBundlePath(*exe).empty()) return ops().arch() == "arm64";
  if (os != "darwin" && exe->starts_with("/usr/")) return false;
  // It is the folder that has to be writable, not the program file, because the swap creates,
  // links and renames entries there.
  std::string dir = paths::Dir(*exe);
  if (!dirWritable(dir)) return false;
  std::string wd = cwd();
  if (wd.empty() || wd == dir) return true;
  return dirWritable(wd);
}

// Narrower than the negation of Supported: true just for a Linux install that fails on write
// access alone, such as a program folder with mode 0555. Unknown program paths and those under
// /usr/ give false.
bool LinuxInstallUnwritable() {
  if (ops().os() != "linux") return false;
  auto exe = ops().executable();
  if (!exe || exe->starts_with("/usr/")) return false;
  std::string dir = paths::Dir(*exe);
  if (!dirWritable(dir)) return true;
  std::string wd = cwd();
  return !wd.empty() && wd != dir && !dirWritable(wd);
}

}  // namespace cv::selfupdate
