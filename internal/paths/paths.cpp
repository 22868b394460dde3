/*
 * Keeps the process's data folder behind an atomic shared pointer, builds paths under it as plain
 * text without looking at the disk, and does the folder creation and file copying that the legacy
 * move needs. Data, Plugins and Join all finish in Clean, so the same place gets the same spelling
 * from each of them. DataDir hands out a copy, so a later SetDataDir does not change a string a
 * caller already holds.
 */
#include "internal/paths/paths.h"
#include "internal/paths/data_dir_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "internal/base/oserror.h"

namespace cv::paths {

namespace {

// The data folder the start chose: a value read everywhere, not a call.
std::atomic<std::shared_ptr<const std::string>> data_dir;
std::atomic<uint64_t> data_dir_stamp{0};

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  // Resolves ".." in the text alone, without following links. The normal form keeps a trailing
  // separator ("/srv/till/" stays as it is), hence the trimming below, which spares a lone "/".
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return ".";
  return out;
}

}  // namespace

void SetDataDir(std::string dir) {
  data_dir.store(std::make_shared<const std::string>(std::move(dir)));
  // Raised after the store, so whoever reads the new stamp and then the folder finds the new
  // folder, not the old one.
  data_dir_stamp.fetch_add(1);
}

uint64_t DataDirStamp() { return data_dir_stamp.load(); }

std::string DataDir() {
  auto d = data_dir.load();
  // An empty folder counts as unset, so SetDataDir("") brings the fallback back.
  if (!d || d->empty()) return "./data";
  return *d;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    // Skipping empty parts keeps the result relative: {"", "a"} gives "a", not "/a".
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  // Clean would turn the empty text into ".", the working folder; nothing joined stays nothing.
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Data(std::initializer_list<std::string_view> parts) {
  std::string base = DataDir();
  std::string joined = base;
  for (auto p : parts) {
    if (p.empty()) continue;
    joined.push_back('/');
    joined.append(p);
  }
  return Clean(joined);
}

std::string Plugins(std::initializer_list<std::string_view> parts) {
  std::string joined = DataDir() + "/plugins";
  for (auto p : parts) {
    if (p.empty()) continue;
    joined.push_back('/');
    joined.append(p);
  }
  return Clean(joined);
}

std::string defaultFor(std::string_view platform, const std::function<std::string(std::string_view)>& lookup,
                       const std::function<std::string()>& home) {
  if (platform == "windows") {
    std::string v = lookup("LOCALAPPDATA");
    if (v.empty()) return "./data";
    return Join({v, "Corvane"});
  }
  if (platform == "darwin") {
    std::string h = home();
    if (h.empty()) return "./data";
    return Join({h, "Library", "Application Support", "Corvane"});
  }
  std::string xdg = lookup("XDG_DATA_HOME");
  if (!xdg.empty()) return Join({xdg, "corvane"});
  std::string h = home();
  if (h.empty()) return "./data";
  return Join({h, ".local", "share", "corvane"});
}

bool CopyFileContent(const std::string& from, const std::string& to, const CopyOptions& opts) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // With O_EXCL the open fails when anything is at the target, so the unlink at the end can only
  // remove a file this call created.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.exclusive ? O_EXCL : O_TRUNC);
  int out = ::open(to.c_str(), flags, opts.mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  int64_t left = opts.limit < 0 ? INT64_MAX : opts.limit;
  while (ok && left > 0) {
    // With a limit of 100000 the first read asks for 65536 bytes and the next for at most 34464.
    ssize_t n = ::read(in, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      // A write may take fewer bytes than offered; the loop goes on from where it stopped.
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      if (w > 0) done += w;
    }
    left -= n;
  }
  if (ok && opts.sync && ::fsync(out) != 0) ok = false;
  ::close(in);
  // Closing can still report a failed write, so its result counts too.
  if (::close(out) != 0) ok = false;
  if (!ok && opts.exclusive) ::unlink(to.c_str());
  return ok;
}

Status MkdirAll(std::string_view dir, mode_t mode) {
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSError("mkdir", path, ENOTDIR));
  }
  // Parents first: for "/a/b/c" with only "/a" present, the calls go down to "/a", then make "b"
  // and "c" on the way back.
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st_parent = MkdirAll(std::string_view(path).substr(0, slash), mode); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved now, because the stat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSError("mkdir", path, err));
  }
  return Ok();
}

}  // namespace cv::paths
