/*
 * Walks the temporary folder once and deletes the old files whose names fit a known pattern. Names
 * are filtered through Owns before anything is looked up on disk, and both the lookup and the
 * removal go through the open folder's descriptor. A failure on one entry is noted and the walk
 * goes on.
 */
#include "internal/stagedupload/stagedupload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "internal/base/oserror.h"

namespace cv::stagedupload {

namespace {

constexpr std::string_view kPatterns[] = {"cv-view-upload-*.upload", "cv-import-*.upload", "cv-import-stage-*.upload",
                                          "cv-bkp-*.db", "cv-bkp-docs-*.zip"};

// One "*" per pattern, so a prefix and a suffix that do not overlap.
bool matches(std::string_view pattern, std::string_view name) {
  size_t star = pattern.find('*');
  std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  // Also keeps the subtraction below from wrapping. "cv-import-.upload" has 17 characters, exactly
  // 10 + 7, and passes with an empty run.
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view run = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return run.find('/') == std::string_view::npos;
}

std::string systemTempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

Time modified(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::function<std::string()> TempDir = systemTempDir;

bool Owns(std::string_view name) {
  for (std::string_view p : kPatterns) {
    if (matches(p, name)) return true;
  }
  return false;
}

PruneResult PruneOlderThan(Time cutoff) {
  PruneResult out;
  const std::string dir = TempDir();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno != ENOENT) out.Err = OSError("open", dir, errno);
    return out;
  }
  // Owned by the directory stream, which closes it; it must not be closed here.
  const int fd = ::dirfd(d.get());
  auto keep = [&out](Error e) {
    if (!out.Err) out.Err = std::move(e);
  };
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so a value
    // left by an earlier call must go.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) keep(OSError("read", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!Owns(name)) continue;
    struct stat st{};
    // Looks at a link itself, not its target, so the regular-file test below rejects it.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(OSError("stat", dir + "/" + std::string(name), errno));
      continue;
    }
    if (!S_ISREG(st.st_mode) || !(modified(st) < cutoff)) continue;
    if (::unlinkat(fd, e->d_name, 0) != 0) {
      if (errno != ENOENT) keep(OSError("remove", dir + "/" + std::string(name), errno));
      continue;
    }
    ++out.Removed;
    out.Freed += static_cast<int64_t>(st.st_size);
  }
  return out;
}

}  // namespace cv::stagedupload
