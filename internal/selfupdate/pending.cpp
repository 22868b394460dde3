// The pending-update marker, the swap record, the reconciliation at start,
// rollback, the smoke run and the pruning of installer attempts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/selfupdate/internal.h"
#include "internal/updates/updates.h"

namespace cv::selfupdate {

namespace fs = std::filesystem;

const Error ErrBusy("an update is already being applied");
const Error ErrNoRoomForUpdate("not enough free space for the update");
const Error ErrUnsupported(
    "in-app update isn't available for this install; run the installer (a portable Windows zip) or reinstall (this "
    "install's directory isn't self-update-writable)");

namespace {

std::string join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

// Written whole under a "cv-" name beside the target, flushed, then moved into place.
Status writeWhole(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = join(paths::Dir(path), "cv-" + std::string(BaseName(path)) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(OSError("open", tmp, errno));
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Fail(OSError("write", path, err));
  }
  return Ok();
}

// A small JSON file that must be a regular file of at most 4096 bytes; a file
// of another kind, size or content reads as absent and is removed.
std::optional<nlohmann::json> readSmallJSON(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto drop = [&] {
    std::error_code ec;
    fs::remove_all(path, ec);
    return std::nullopt;
  };
  if (!S_ISREG(st.st_mode) || st.st_size > 4096) return drop();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[4097];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0 || n > 4096) return drop();
  auto j = nlohmann::json::parse(std::string_view(buf, static_cast<size_t>(n)), nullptr, false);
  if (!j.is_object()) return drop();
  return j;
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string stamp(std::chrono::system_clock::time_point t) { return FormatRFC3339(ToTime(t), LocalOffsetSeconds(ToTime(t))); }

bool developmentBuild() {
  std::string v = updates::Running();
  return v.empty() || v == "dev";
}

}  // namespace

std::string lastFailurePath() { return join(ops().update_dir(), "last-failure.json"); }

Status writePending(const std::string& folder, std::string_view version, std::chrono::system_clock::time_point at) {
  nlohmann::json j = {{"version", version}, {"swapped_at", FormatRFC3339Nano(ToTime(at), LocalOffsetSeconds(ToTime(at)))}};
  return writeWhole(join(folder, kMarkerName), j.dump(), 0600);
}

std::optional<Pending> readPending(const std::string& folder) {
  auto j = readSmallJSON(join(folder, kMarkerName));
  if (!j) return std::nullopt;
  std::string version(TrimSpace(text(*j, "version")));
  auto at = ParseRFC3339(text(*j, "swapped_at"));
  if (version.empty() || !at) return std::nullopt;
  return Pending{version, std::chrono::time_point_cast<std::chrono::system_clock::duration>(at->time)};
}

std::optional<Pending> livePending(const std::string& folder, const std::string& program) {
  auto p = readPending(folder);
  if (!p) return p;
  struct stat st{};
  if (::stat(program.c_str(), &st) == 0) {
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > p->swapped_at) {
      ::unlink(join(folder, kMarkerName).c_str());
      logging::L().Infof("[selfupdate] dropped the v{} update marker: the binary was replaced after it was written",
                         p->version);
      return std::nullopt;
    }
  }
  return p;
}

Status writeIntent(const std::string& folder, const SwapIntent& in) {
  nlohmann::json j = {{"version", in.version}, {"previous", in.previous}, {"web", in.web}};
  return writeWhole(join(folder, kIntentName), j.dump(), 0600);
}

std::optional<SwapIntent> readIntent(const std::string& folder) {
  auto j = readSmallJSON(join(folder, kIntentName));
  if (!j) return std::nullopt;
  return SwapIntent{text(*j, "version"), text(*j, "previous"), text(*j, "web")};
}

UpdateStatus CurrentStatus() {
  std::string running = updates::Running();
  UpdateStatus st{.Running = running, .Installed = running};
  auto exe = ops().executable();
  if (!exe || developmentBuild()) return st;
  auto p = livePending(paths::Dir(*exe), *exe);
  if (p && updates::Newer(p->version, running)) {
    st.Installed = p->version;
    st.RestartPending = true;
  }
  return st;
}

namespace {

// A swap record without its marker: the till stopped between the swap and
// the marker, so the new program was never seen to start. When it is the one
// running now, the previous program is put back and started in its place;
// when the previous one runs, what the swap left half-done is cleared.
void settleIntent(const std::string& exe) {
  std::string dir = paths::Dir(exe);
  auto intent = readIntent(dir);
  if (!intent) return;
  auto clear = [&] { ::unlink(join(dir, kIntentName).c_str()); };
  if (readPending(dir)) return clear();
  std::string running = updates::Running();
  auto& log = logging::L();
  std::error_code ec;
  fs::remove(join(dir, "cv-new-" + std::string(BaseName(exe))), ec);
  if (running == intent->version) {
    auto st = rollbackSwap(exe, intent->web);
    clear();
    if (!st) {
      log.Errorf("[selfupdate] restoring the previous version failed: {}", st.error());
      return;
    }
    log.WarnProblemf("selfupdate.update_failed",
                     "[selfupdate] update to v{} did not finish before the till stopped; kept version v{}",
                     intent->version, intent->previous);
    if (auto again = ops().exec_now(exe); !again) log.Errorf("[selfupdate] re-exec into v{} failed: {}", intent->previous, again.error());
    return;
  }
  if (!intent->web.empty() && !fs::exists(intent->web, ec) && fs::exists(intent->web + ".bak", ec)) {
    fs::rename(intent->web + ".bak", intent->web, ec);
  }
  fs::remove_all(paths::Dir(intent->web.empty() ? exe : intent->web) + "/cv-new-web", ec);
  clear();
  log.Infof("[selfupdate] the update to v{} stopped before it was installed; kept version v{}", intent->version, running);
}

// A marker or swap record written at a power cut lies half-written under its
// temporary name beside the program: it never took effect, so it goes.
void clearHalfWritten(const std::string& dir) {
  for (std::string_view name : {kMarkerName, kIntentName}) {
    const std::string tmp = join(dir, "cv-" + std::string(name) + ".tmp");
    if (::unlink(tmp.c_str()) == 0) logging::L().Infof("[selfupdate] removed {} left by an interrupted update", tmp);
  }
}

// The record a guard or the Windows helper left when it put the previous
// version back becomes a problem the pages list.
void reportLastFailure() {
  std::string path = lastFailurePath();
  auto j = readSmallJSON(path);
  if (!j) return;
  ::unlink(path.c_str());
  logging::L().WarnProblemf("selfupdate.update_failed", "[selfupdate] update to v{} could not start ({}); kept version v{}",
                            text(*j, "version"), text(*j, "reason"), text(*j, "kept"));
}

}  // namespace

bool ReconcileAtStartup() {
  auto exe = ops().executable();
  if (!exe) return false;
  clearHalfWritten(paths::Dir(*exe));
  reportLastFailure();
  if (developmentBuild()) return false;
  settleIntent(*exe);
  std::string dir = paths::Dir(*exe);
  auto p = livePending(dir, *exe);
  if (!p) return false;
  std::string running = updates::Running();
  if (updates::Newer(p->version, running)) {
    logging::L().WarnProblemf(
        "selfupdate.restart_pending",
        "[selfupdate] v{} was installed at {} but v{} started — restart pending; restart the till to finish the update",
        p->version, stamp(p->swapped_at), running);
    return true;
  }
  ::unlink(join(dir, kMarkerName).c_str());
  logging::L().Infof("[selfupdate] update to v{} is running (installed {})", running, stamp(p->swapped_at));
  return false;
}

Status rollbackSwap(const std::string& program, const std::string& web) {
  std::vector<Error> errs;
  if (::rename((program + ".bak").c_str(), program.c_str()) != 0) {
    errs.push_back(Errorf("restore binary: {}", OSError("rename", program + ".bak", errno)));
  }
  std::error_code ec;
  if (!web.empty() && fs::exists(web + ".bak", ec)) {
    fs::remove_all(web, ec);
    fs::rename(web + ".bak", web, ec);
    if (ec) errs.push_back(Errorf("restore web: {}", ec.message()));
  }
  std::string marker = join(paths::Dir(program), kMarkerName);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) errs.push_back(Errorf("remove marker: {}", OSError("remove", marker, errno)));
  if (errs.empty()) return Ok();
  std::string msg;
  for (const auto& e : errs) msg += (msg.empty() ? "" : "\n") + e.message();
  return Fail(Errorw(msg, errs));
}

Status smokeRun(const std::string& program, const std::string& version) {
  std::string base(BaseName(program));
  RunResult r = runCapture(program, {"--version"}, std::chrono::duration_cast<std::chrono::milliseconds>(kSmokeLimit));
  if (r.timed_out) return Fail(Errorf("{} --version did not finish within {}", base, FormatDuration(kSmokeLimit)));
  if (r.err) return Fail(Errorw(fmt::format("{} --version: {}", base, *r.err), {*r.err}));
  std::string_view out = TrimSpace(r.out);
  std::string_view last = TrimSpace(out.substr(out.rfind('\n') == std::string_view::npos ? 0 : out.rfind('\n') + 1));
  if (last == version) return Ok();
  std::string shown(last.size() > 64 ? std::string(CutUTF8(last, 64)) + "…" : std::string(last));
  return Fail(Errorf("{} --version reported {}, want {}", base, Quote(shown), Quote(version)));
}

bool dirWritable(const std::string& dir) {
  std::string pattern = join(dir, ".corvane-uptest-XXXXXX");
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(pattern.c_str());
  return true;
}

Status waitIdle(const Context& ctx, const std::function<bool()>& idle) {
  if (!idle) return Ok();
  while (!idle()) {
    if (!ctx.SleepFor(kIdlePoll)) return Fail(ctx.Err().value_or(ErrCanceled));
  }
  return Ok();
}

Result<Pruned> PruneStaleAttempts(Time cutoff) {
  Pruned out;
  if (handOverFlag().load()) return out;
  std::error_code ec;
  fs::directory_iterator it(ops().update_dir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Errorf("list {}: {}", ops().update_dir(), ec.message()));
  }
  for (const auto& e : it) {
    if (!e.is_directory(ec) || e.is_symlink(ec) || !e.path().filename().string().starts_with("attempt-")) continue;
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)) >= cutoff) continue;
    int64_t size = 0;
    for (auto w = fs::recursive_directory_iterator(e.path(), ec); !ec && w != fs::recursive_directory_iterator(); w.increment(ec)) {
      if (w->is_regular_file(ec) && !w->is_symlink(ec)) size += static_cast<int64_t>(w->file_size(ec));
    }
    ec.clear();
    fs::remove_all(e.path(), ec);
    if (ec) continue;
    ++out.folders;
    out.bytes += size;
  }
  return out;
}

}  // namespace cv::selfupdate
