#include "internal/db/datadir_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/paths/paths.h"

namespace cv::db {

const Error ErrDataDirLocked("data directory is already locked by another running instance");

namespace {

const Error errLockHeld("lock held by another process");

// One attempt at the exclusive lock of byte 0, failing at once when it is held.
// Open-file-description locks belong to this one open of the file: another
// open, in this process or any other, conflicts with it, and closing the file
// releases it.
Status tryLockExclusive(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return Ok();
  int err = errno;
  if (err == EAGAIN || err == EACCES) return Fail(errLockHeld);
  return Fail(OSError("fcntl", "", err));
}

}  // namespace

std::string LockFilePath(std::string_view db_path) { return paths::Join({paths::Dir(db_path), ".corvane.lock"}); }

Result<DataDirLock> AcquireDataDirLock(std::string_view db_path) {
  const std::string dir = paths::Dir(db_path);
  if (auto st = paths::MkdirAll(dir, 0700); !st) {
    return Fail(Errorw(fmt::format("create data directory {}: {}", dir, st.error()), {st.error()}));
  }
  const std::string path = LockFilePath(db_path);
  // Close-on-exec: a re-executed program must not inherit (and so keep) the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error cause = OSError("open", path, errno);
    return Fail(Errorw(fmt::format("open lock file {}: {}", path, cause), {cause}));
  }
  if (auto st = tryLockExclusive(fd); !st) {
    ::close(fd);
    if (Is(st.error(), errLockHeld)) return Fail(ErrDataDirLocked);
    return Fail(Errorw(fmt::format("lock {}: {}", path, st.error()), {st.error()}));
  }
  // Who holds it, for a person looking at the folder; nothing reads it, and
  // the lock is the flock above, so neither write can fail the lock.
  std::string line = fmt::format("pid={}\n", ::getpid());
  (void)::ftruncate(fd, 0);  // what stays of a longer line before it only reads oddly
  (void)!::pwrite(fd, line.data(), line.size(), 0);  // unwritten, the file just does not say who holds it
  return DataDirLock(fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    Release().Ignore("the lock is let go as its descriptor closes either way");
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() { Release().Ignore("the lock is let go as its descriptor closes either way"); }

Status DataDirLock::Release() {
  if (fd_ < 0) return Ok();
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(OSError("close", ".corvane.lock", errno));
  return Ok();
}

}  // namespace cv::db
