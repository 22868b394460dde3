/*
 * Reads a photo in two stages: text and resolved paths decide whether a reference is acceptable,
 * then file descriptors do the reading, so the answer still holds if the disk changes in between.
 * ValidateFolder judges the folder itself and is not called by the reading functions, so a caller
 * has to run it first. ReadInFolder takes the path that ResolveInFolder settled on, walks down to
 * it from the folder's own descriptor and hands the opened file to readHandle, which checks type
 * and size once more. No state is kept between calls.
 */
#include "catimport/photoimport/photo_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "catimport/photoimport/errors.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"

namespace cv::photoimport {

namespace fs = std::filesystem;

namespace {

// Compared with a lower-cased path without its drive letter, so entries must be lower case, use
// forward slashes and have no trailing slash. The one list serves both kinds of path:
// "C:\Windows\Temp" is compared as "/windows/temp".
constexpr std::string_view kProtected[] = {"/dev",     "/proc",        "/sys",    "/etc",
                                           "/boot",    "/root",        "/var/lib", "/private/etc",
                                           "/system",  "/library",     "/windows", "/program files"};

std::string slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// Equal to prefix or below it.
bool underPrefix(std::string_view p, std::string_view prefix) {
  // The slash after the prefix keeps siblings apart: "/var/lib/photos" is below "/var/lib", while
  // "/var/library" has an "r" at that position and is not.
  return p == prefix || (p.starts_with(prefix) && p.size() > prefix.size() && p[prefix.size()] == '/');
}

// canonical follows links and needs the path to exist, so a missing file and an unreadable parent
// both come back as nullopt.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// Sole owner of one descriptor, closed when the guard goes or takes another. Copying is deleted
// because two guards would close the same number twice, the second time perhaps a file opened
// since.
class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// With O_NOFOLLOW or O_DIRECTORY the kernel reports a link or a non-directory in the way as ELOOP
// or ENOTDIR; other failures count as a missing file.
Error openError(int err) {
  if (err == ELOOP || err == ENOTDIR) return ErrNotRegular;
  return ErrFileNotFound;
}

}  // namespace

Status folderPathRule(std::string_view path, bool windows, std::string_view system_drive) {
  std::string p = slashed(path);
  if (p.starts_with("//")) return Fail(ErrOutsideFolder);
  std::string_view rest = p;
  std::string volume;
  if (windows) {
    // "C:photos" is refused here: without a slash after the colon it is relative to the drive's
    // current directory. "D:" alone passes and is treated as a root below.
    if (!hasDrive(p) || (p.size() > 2 && p[2] != '/')) return Fail(ErrOutsideFolder);
    volume = p.substr(0, 2);
    rest = std::string_view(p).substr(2);
  } else if (!p.starts_with('/')) {
    return Fail(ErrOutsideFolder);
  }
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  // "D:\" arrives here as "/" and "D:" as empty; both mean the drive's root.
  if (rest.empty() || rest == "/") {
    // The system's own drive holds the system; another drive's root is the shop's.
    if (!windows || system_drive.empty() || EqualFoldASCII(volume, system_drive)) return Fail(ErrOutsideFolder);
    return Ok();
  }
  const std::string lower = ToLowerASCII(rest);
  for (std::string_view prefix : kProtected) {
    if (underPrefix(lower, prefix)) return Fail(ErrOutsideFolder);
  }
  return Ok();
}

Status ValidateFolder(std::string_view folder) {
  const std::string p = slashed(folder);
  // Done on the text before resolving, because canonical would complete a relative path from the
  // working directory and so hide that it was relative.
  if (p.find('\0') != std::string::npos || p.starts_with("//") || !p.starts_with('/')) return Fail(ErrOutsideFolder);
  // The rules below run on the resolved path, so a link that points into a system folder is judged
  // by its target.
  auto real = resolved(fs::path(std::string(folder)));
  if (!real) return Fail(ErrFileNotFound);
  const char* drive = std::getenv("SystemDrive");
  if (auto st = folderPathRule(real->lexically_normal().string(), false, drive ? drive : ""); !st) return st;
  // The till's own data folder holds its database and keys: neither it, nor
  // anything in it, nor a folder holding it may be read through an import.
  if (auto data = resolved(fs::path(paths::DataDir()))) {
    // Both sides are resolved, so a link cannot disguise the overlap. With data in /till/data, the
    // folders /till, /till/data and /till/data/backups are refused and /till/photos passes.
    const std::string d = data->string(), f = real->string();
    if (f == d || within(d, f) || within(f, d)) return Fail(ErrOutsideFolder);
  }
  std::error_code ec;
  if (!fs::is_directory(*real, ec)) return Fail(ErrFileNotFound);
  return Ok();
}

// Purely textual; the disk is not consulted. Equal paths give "." and return false. Only ".." as a
// whole first element leads out, so a file named "..a.jpg" still counts as inside.
bool within(std::string_view root, std::string_view path) {
  const fs::path rel = fs::path(std::string(path)).lexically_relative(fs::path(std::string(root)));
  if (rel.empty() || rel.is_absolute()) return false;
  const std::string r = rel.string();
  return r != "." && r != ".." && !r.starts_with("../");
}

Result<std::string> ResolveInFolder(std::string_view folder, std::string_view ref_in) {
  const std::string_view ref_trim = TrimUnicodeSpace(ref_in);
  if (folder.empty() || ref_trim.empty() || ref_trim.find('\0') != std::string_view::npos) {
    return Fail(ErrOutsideFolder);
  }
  const std::string ref = slashed(ref_trim);
  if (ref.starts_with("//")) return Fail(ErrOutsideFolder);
  // Compared per element, so "a..b.jpg" passes. Even "sub/../a.jpg", which would end up inside, is
  // refused.
  for (std::string_view part : Split(ref, '/')) {
    if (part == "..") return Fail(ErrOutsideFolder);
  }
  auto root = resolved(fs::path(std::string(folder)));
  if (!root) return Fail(ErrFileNotFound);
  // An absolute reference is taken as it stands and has to prove itself by the same check as a
  // relative one.
  const fs::path candidate = ref.starts_with('/') ? fs::path(ref) : *root / ref;
  // The link's target decides: a link to another file in the folder is accepted, one that leads
  // out is refused.
  if (auto real = resolved(candidate)) {
    if (within(root->string(), real->string())) return real->string();
    return Fail(ErrOutsideFolder);
  }
  // Nothing resolved, so the text alone picks the error. The folder is tried in both spellings: if
  // /photos links to /disk/photos, a missing "/photos/x.jpg" lies outside the resolved root but
  // inside the folder as given, and is reported as not found.
  const std::string clean = candidate.lexically_normal().string();
  if (within(root->string(), clean) || within(fs::path(std::string(folder)).lexically_normal().string(), clean)) {
    return Fail(ErrFileNotFound);
  }
  return Fail(ErrOutsideFolder);
}

bool reservedDeviceName(std::string_view rel) {
  const std::string p = slashed(rel);
  for (std::string_view part : Split(p, '/')) {
    if (part.empty()) continue;
    // The name counts up to its first dot, without trailing spaces: "AUX .txt" gives "AUX" and
    // "LPT1.png" gives "LPT1".
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string up(base);
    std::transform(up.begin(), up.end(), up.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
    // Exactly one digit after the letters, 0 included: "com0" is reserved, "COM10" has five
    // characters and is not.
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && IsDigit(up[3])) return true;
  }
  return false;
}

// Reads from the descriptor's current position and leaves closing it to the caller.
Result<std::string> readHandle(int fd, int64_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrFileNotFound);
  // Asked of the open descriptor, so it describes the very file being read, whatever its name
  // points to by now.
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegular);
  if (st.st_size > max) return Fail(ErrFileTooBig);
  // A file that grew since its size was read is still read one byte past max only.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    // Stays at 1 or more, since the loop returns once out exceeds max; a read of 0 therefore means
    // end of file. With max 100 and 100 bytes read, one more byte is asked for, and getting it
    // proves the file too big.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, max + 1 - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrFileNotFound);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > max) return Fail(ErrFileTooBig);
  }
  return out;
}

Result<std::string> ReadInFolder(std::string_view folder, std::string_view ref, int64_t max) {
  auto file = ResolveInFolder(folder, ref);
  if (!file) return Fail(file.error());
  auto root = resolved(fs::path(std::string(folder)));
  if (!root) return Fail(ErrFileNotFound);
  // Built from resolved paths, so its elements are real names; a link met during the walk below
  // was put there afterwards.
  const fs::path rel = fs::path(*file).lexically_relative(*root);
  if (rel.empty() || !within(root->string(), *file)) return Fail(ErrOutsideFolder);
  if (reservedDeviceName(rel.string())) return Fail(ErrNotRegular);

  // Each element is opened below the one before without following a link,
  // so a link or a ".." put there since the check cannot lead outside.
  fdGuard dir(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(ErrFileNotFound);
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i] == ".") return Fail(ErrOutsideFolder);
    int next = ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(openError(errno));
    // The next directory is opened relative to the current one, which may be closed only after
    // that.
    dir.reset(next);
  }
  const std::string& last = parts.back();
  if (last == ".." || last == ".") return Fail(ErrOutsideFolder);
  // Looked at before it is opened: opening a device or a pipe may act or stall.
  struct stat st {};
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrFileNotFound);
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegular);
  // O_NONBLOCK keeps the open from waiting for a writer should a pipe have replaced the file since
  // fstatat; readHandle then refuses it by type.
  fdGuard f(::openat(dir.get(), last.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return Fail(openError(errno));
  return readHandle(f.get(), max);
}

}  // namespace cv::photoimport
