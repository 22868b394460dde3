// The one writer of the enrolment's files in "secrets" (the approval key and
// the install marker): a crash leaves the old file or the new one, never a
// part of one, and nobody but the owner may read either.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::enroll {

Status writeSecretFile(std::string_view path_view, std::string_view bytes) {
  const std::string path(path_view);
  const std::string dir = paths::Dir(path);
  if (auto st = paths::MkdirAll(dir, 0700); !st) return Fail(Wrap(st.error(), "create dir"));
  struct stat ds{};
  // Best effort: the file itself is 0600.
  if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
  std::string tmp = dir + "/cv-" + std::string(BaseName(path)) + "-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Wrap(OSError("create", tmp, errno), "write"));
  Status st = ::fchmod(fd, 0600) == 0 ? WriteAll(fd, bytes) : Fail(OSError("chmod", tmp, errno));
  if (st && ::fsync(fd) != 0) st = Fail(OSError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(OSError("close", tmp, errno));
  if (!st) {
    (void)::unlink(tmp.c_str());  // best effort: a stale temp is only disk
    return Fail(Wrap(st.error(), "write"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = OSError("rename", path, errno);
    (void)::unlink(tmp.c_str());  // best effort: a stale temp is only disk
    return Fail(Wrap(e, "commit"));
  }
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    if (::fsync(d) != 0) {
      logging::L().Warnf("secret file {}: kept, but not yet on disk: {}", path, OSError("sync", dir, errno));
    }
    ::close(d);
  }
  return Ok();
}

}  // namespace cv::enroll
