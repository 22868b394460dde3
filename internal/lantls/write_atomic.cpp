/*
 * Writes a whole file by filling a new one in the same folder and renaming it into place. Once the
 * temporary file is open, a failed write, sync, close or rename goes through one lambda, which
 * closes the descriptor if it is still open, removes the temporary file and names the target in
 * the error.
 */
#include "internal/lantls/write_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "internal/base/oserror.h"
#include "internal/paths/paths.h"

namespace cv::lantls {

namespace {

Error writeError(std::string_view path, const Error& cause) {
  return Errorw(fmt::format("lantls: write {}: {}", path, cause), {cause});
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Status writeAtomic(std::string_view path_view, std::string_view bytes, mode_t perm) {
  std::string path(path_view);
  // For "/a/b.pem" this gives "/a/.b.pem.tmp"; staying in the same folder keeps the rename within
  // one file system.
  std::string prefix = paths::Join({paths::Dir(path), "." + baseName(path) + ".tmp"});
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = prefix + std::to_string(rd() % 1000000000u);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is worth another random number.
    if (fd < 0 && errno != EEXIST) return Fail(writeError(path, OSError("open", tmp, errno)));
  }
  if (fd < 0) return Fail(writeError(path, OSError("open", tmp, EEXIST)));
  auto fail = [&](std::string_view op, int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(writeError(path, OSError(op, tmp, err)));
  };
  (void)::fchmod(fd, perm);  // best effort: mkstemp made it 0600, never wider
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  // Cleared before the check, so that fail does not close a number another thread may have been
  // given since.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

}  // namespace cv::lantls
