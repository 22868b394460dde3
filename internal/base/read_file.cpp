/*
 * Reads a file into a string block by block until read returns 0, so its size need not be known
 * beforehand.
 */
#include "internal/base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/oserror.h"

namespace cv {

Result<std::string> ReadFile(std::string_view path_view) {
  std::string path(path_view);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return Fail(OSError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace cv
