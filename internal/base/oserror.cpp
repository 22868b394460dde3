/*
 * Words failed system calls as errors and keeps their errno as a typed detail, which ErrnoOf finds
 * again through As even after wrapping. WriteAll reports its failures this way.
 */
#include "internal/base/oserror.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cv {

Error OSError(std::string_view op, std::string_view path, int err) {
  std::string desc = std::strerror(err);
  // The C library capitalises its descriptions; inside a message they read lower-case.
  if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z' && !(desc.size() > 1 && desc[1] >= 'A' && desc[1] <= 'Z')) {
    // "Permission denied" becomes "permission denied", while a description that opens with two
    // capitals is left alone.
    desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
  }
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += desc;
  return Error(std::move(msg)).WithDetail(Errno{err});
}

int ErrnoOf(const Error& e) {
  const Errno* n = As<Errno>(e);
  return n ? n->value : 0;
}

Status WriteAll(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSError("write", "", errno));
    // write may take fewer bytes than asked, so the next call starts after those already written.
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace cv
