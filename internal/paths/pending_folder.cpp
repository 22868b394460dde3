/*
 * Guards the folder's path with a mutex and replaces files by writing a temporary one beside the
 * target and renaming it.
 */
#include "internal/paths/pending_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/oserror.h"

namespace cv::paths {

void PendingFolder::Set(std::string dir) {
  std::lock_guard lock(mu_);
  dir_ = std::move(dir);
}

std::string PendingFolder::Get() const {
  std::lock_guard lock(mu_);
  return dir_;
}

Status ReplaceFile(const std::string& dir, std::string_view name, std::string_view bytes) {
  std::string temp = dir + "/cv-" + std::string(name) + "-XXXXXX.tmp";
  // The 4 is the length of ".tmp". The call fills in the X's in temp itself, so from here on temp
  // names the real file.
  int fd = ::mkstemps(temp.data(), 4);
  if (fd < 0) return Fail(OSError("create", temp, errno));
  // The error number comes in by value, read before the close and unlink here can change errno.
  auto fail = [&](std::string_view step, std::string_view path, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(OSError(step, path, err));
  };
  (void)::fchmod(fd, 0644);  // best effort: the owner can read it whatever the mode
  if (auto st = WriteAll(fd, bytes); !st) return fail("write", temp, ErrnoOf(st.error()));
  if (::fsync(fd) != 0) return fail("fsync", temp, errno);
  const int closing = fd;
  // Cleared before the close, so that fail does not close the same number twice; another thread
  // may have got it by then.
  fd = -1;
  if (::close(closing) != 0) return fail("close", temp, errno);
  const std::string target = dir + "/" + std::string(name);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", target, errno);
  return Ok();
}

}  // namespace cv::paths
